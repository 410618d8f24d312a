// The front end's files, compiled into the executable (the build generates
// the table from frontend/dist); nothing is read from disk at run time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quarlo::app {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
  const unsigned char* data;
  size_t size;

  std::string_view Bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The table generated from frontend/dist; linked into the program only.
std::span<const Asset> EmbeddedAssets();

const Asset* FindAsset(std::span<const Asset> assets, std::string_view path);
// By file extension; unknown ones are "application/octet-stream".
std::string_view ContentTypeFor(std::string_view path);

}  // namespace quarlo::app
