// The settings file. A file that loads is a valid record that saves and loads
// back unchanged; a file that does not load gives the defaults, never a mix.
#include <cstdint>

#include "check.h"
#include "store_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace st = quarlo::settings;
  const auto& opts = quarlo::fuzz::FuzzStore();
  const std::string path = quarlo::fuzz::StorePath("settings.json");
  if (quarlo::platform::WriteFileAtomic(path, quarlo::fuzz::AsText(data, size))) std::abort();

  auto [s, err] = st::Load(opts);
  if (err) {
    FUZZ_CHECK(s == st::Default(), err.Text());
    return 0;
  }
  FUZZ_CHECK(!st::validate(s), st::validate(s).Text());
  FUZZ_CHECK(s.Version == 1, "version");
  FUZZ_CHECK(!st::Save(s, opts), "save of a loaded record");
  auto [again, err2] = st::Load(opts);
  FUZZ_CHECK(!err2 && again == s, err2.Text());
  return 0;
}
