// The activation file, in its plain and its protected form. A file that
// loads gives a record that, once stored again (as loading a plain record
// does by itself), loads back unchanged.
#include <cstdint>

#include "check.h"
#include "settings/activation.h"
#include "store_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace st = quarlo::settings;
  const auto& opts = quarlo::fuzz::FuzzStore();
  const std::string path = quarlo::fuzz::StorePath("activation.json");
  if (quarlo::platform::WriteFileAtomic(path, quarlo::fuzz::AsText(data, size))) std::abort();

  auto loaded = st::LoadActivation(opts);
  if (!loaded) return 0;
  FUZZ_CHECK(!st::SaveActivation(*loaded, opts), "save of a loaded record");
  auto again = st::LoadActivation(opts);
  FUZZ_CHECK(again.has_value(), again.error().Text());
  FUZZ_CHECK(*again == *loaded, "record changed on a round trip");
  return 0;
}
