// Helpers for the Windows implementations in this folder: UTF-8 <-> UTF-16
// and owned handles. Included only by *_windows.cpp files.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace quarlo::platform::internal {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// Closes a kernel handle once; INVALID_HANDLE_VALUE and null are both "none".
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.Release()) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  ~OwnedHandle() { Reset(); }

  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (Valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace quarlo::platform::internal
