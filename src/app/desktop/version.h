// The program's version. It is set in one place, the CMake project version,
// which also feeds the executable's version resource, the front end's
// settings page and the release's file names.
#pragma once

#include <string_view>

namespace quarlo::app {

std::string_view Version();

}  // namespace quarlo::app
