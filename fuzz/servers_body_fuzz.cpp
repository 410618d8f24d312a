// Bodies of the servers API, decoded, mapped and ranked: the ranking is a
// strict weak order (sorting never breaks down) and the best server is an
// available one that nothing ranks before.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "appservice/servers.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarlo::fuzz::AsText(data, size);
  namespace as = quarlo::appservice;

  auto entries = as::DecodeServersBody(text);
  if (!entries) {
    FUZZ_CHECK(entries.error().Text() == as::kErrServersFormat, entries.error().Text());
    return 0;
  }
  std::vector<as::ServerDTO> list;
  for (const auto& e : *entries) list.push_back(as::MapAdminServer(e));
  for (const auto& s : list) {
    FUZZ_CHECK(std::isfinite(s.Load), s.ID);
    FUZZ_CHECK(!s.Status.empty(), s.ID);
    FUZZ_CHECK(!as::ServerLess(s, s), s.ID);
  }
  as::SortServers(list);
  FUZZ_CHECK(std::is_sorted(list.begin(), list.end(), as::ServerLess), "sorted list out of order");
  auto best = as::pickBestServer(list);
  bool anyAvailable = std::any_of(list.begin(), list.end(), [](const auto& s) { return s.Available; });
  FUZZ_CHECK(best.has_value() == anyAvailable, "best server");
  if (best) {
    FUZZ_CHECK(best->Available, best->ID);
    for (const auto& s : list) {
      if (s.Available) FUZZ_CHECK(!as::ServerLessIgnoringAvailability(s, *best), s.ID + " before " + best->ID);
    }
  }
  // The records go to the front end as JSON.
  nlohmann::json j = list;
  (void)j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
