// HTTP GET for the updater, with libcurl.
//
// Only https is spoken; plain http only for a loopback address (127.0.0.0/8,
// ::1) or "localhost", and only when the caller allows it (the tests' local
// server). Redirects are followed (at most five, to https only). Every
// transfer has a size cap, checked against the announced length and against
// the bytes as they arrive, and a time limit for the whole transfer;
// loopback is never sent through a proxy. A body is either collected
// (the manifest) or streamed to a sink as it arrives (the package).
//
// Thread-safety: `fetch` blocks; it may run on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace app::updater {

struct FetchLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::milliseconds timeout{30'000};
  bool allow_loopback_http = false;
  // Names the thing fetched in error texts ("manifest", "package").
  std::string what = "download";
};

// Success when `url` may be fetched under `allow_loopback_http`.
common::Result<void> check_url(std::string_view url, bool allow_loopback_http);

using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;
// Takes each piece of the body as it arrives; an error ends the transfer
// and becomes the fetch's error.
using BodySink = std::function<common::Result<void>(std::string_view piece)>;

// Streams the body of a 200 answer into `sink`, calling `on_chunk` after
// each piece it took; the number of bytes, or an error text. Nothing of the
// body is kept here, so a large download costs only libcurl's buffer.
common::Result<std::uint64_t> fetch_into(const std::string& url, const FetchLimits& limits, const BodySink& sink,
                                         const ChunkCallback& on_chunk = {});

// The body of a 200 answer, or an error text.
common::Result<std::string> fetch(const std::string& url, const FetchLimits& limits,
                                  const ChunkCallback& on_chunk = {});

}  // namespace app::updater
