#include <windows.h>

#include <cstdio>

#include "platform/console.h"

namespace quarlo::platform {

void UseParentConsole() {
  // Output that is redirected (a pipe, a file) already has a handle: keep it.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  FILE* ignored = nullptr;
  freopen_s(&ignored, "CONOUT$", "w", stdout);
  freopen_s(&ignored, "CONOUT$", "w", stderr);
}

}  // namespace quarlo::platform
