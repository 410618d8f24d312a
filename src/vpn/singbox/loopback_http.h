// A small HTTP/1.1 GET for the engine's control API on 127.0.0.1. It reads
// just as much of the body as the caller needs, which matters for
// "/traffic": that answer is an endless stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"

namespace quarlo::vpn::singbox {

struct LoopbackResponse {
  int Status = 0;
  // The decoded body (chunked transfer undone) as far as it was read; empty
  // for a status outside 200..299.
  std::string Body;
};

// GET http://127.0.0.1:<port><path> with "Authorization: Bearer <bearer>"
// (left out when `bearer` is empty). Every wait ends with `tok`, which should
// carry the request's deadline. The body is read until it ends, until
// `bodyLimit` bytes are in, or until `enough(body)` returns true.
Result<LoopbackResponse> LoopbackGet(int port, std::string_view path, std::string_view bearer,
                                     const Token& tok, size_t bodyLimit,
                                     const std::function<bool(std::string_view)>& enough = nullptr);

// The same request with the body handed over as it arrives: `consume` gets
// the decoded body read so far, may take bytes off its front, and returns
// true once it needs no more (an error ends the request with that error).
// It is called once more with `ended` set when the body ends. Each wait for
// bytes lasts at most `idle` (and never past `tok`). The status is that of
// the answer; for a status outside 200..299 `consume` is never called.
using LoopbackConsumer = std::function<Result<bool>(std::string& body, bool ended)>;
Result<int> LoopbackStream(int port, std::string_view path, std::string_view bearer, const Token& tok,
                           Duration idle, const LoopbackConsumer& consume);

// Size of the first complete JSON value at the start of `s` (leading white
// space included), or 0 when more bytes are needed to tell. With `atEnd`
// nothing more will come, so a trailing bare number counts as complete.
size_t FirstJSONValueSize(std::string_view s, bool atEnd);

}  // namespace quarlo::vpn::singbox
