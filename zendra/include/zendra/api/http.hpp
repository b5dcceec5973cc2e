// Plain HTTP request and response values for the API's router and handlers.
//
// The server converts between these and the wire; the router and the
// handlers work on them alone, so they are tested without a socket. Header
// names compare without regard to case; the order of response headers is
// kept as they were set.
//
// Two kinds of answer are not made whole by the handler, so that a large
// record is charged against the memory budget before it is read, and the
// wait for that memory happens on the connection's coroutine rather than on
// the thread that runs the handler:
// - a body made while it is written (`BodyStream`): the server charges what
//   each piece names, has it made on the blocking pool, writes it and gives
//   the charge back, piece after piece;
// - an answer made once its charge is held (`DeferredAnswer`).
// Both are values the handler returns; the server drives them.
//
// Thread-safety: plain values, no shared state; a stream or a deferred
// answer is driven by one request, one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace zendra::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header with this name, or nullptr.
const std::string* find_header(const HeaderList& headers, std::string_view name);
// How many times `name` (any letter case) stands in `headers`.
std::size_t count_header(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method;     // "GET", "HEAD", ...
  std::string target;     // the request target as sent: path and query
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderList headers;
  std::string body;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// One piece of a body made while it is written: the concatenation of
// `parts` (a large record's text is a part of its own, never copied into a
// larger one). `last`: the body ends with it.
struct BodyPiece {
  std::vector<std::string> parts;
  bool last = false;
};

// A body made piece by piece while it is written.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The bytes of the memory budget that the next piece holds from the start
  // of `next` until it has been written; 0 for none. Never blocks.
  virtual std::size_t next_charge() const = 0;
  // Makes the next piece; it may read the storage, so the server calls it
  // on the blocking pool. A piece with no parts that is not the last writes
  // nothing: the stream found it needs more memory than it named, let go of
  // what it had read, and names the larger charge now. An error ends the
  // body where it stands: the client sees it incomplete.
  virtual common::Result<BodyPiece> next() = 0;
  // Asks to be told, once and from any thread, when the body can no longer
  // be finished (what it is read from was taken away), with why: the server
  // then ends the answer where it stands rather than wait for the next
  // piece. A body that cannot lose its source never calls it.
  using CutShort = std::function<void(const std::string& why)>;
  virtual void on_cut_short(CutShort cut) { (void)cut; }
};

struct HttpResponse;

// An answer that can be made only once part of the memory budget is held.
struct DeferredAnswer {
  // Held from the call of `resume` until the answer has been written.
  std::size_t charge = 0;
  // Makes the answer (it may read the storage: the server calls it on the
  // blocking pool). `refused`, when set, says why the charge could not be
  // had (the server is stopping); the answer is then that failure's. It may
  // itself be deferred again, naming a larger charge.
  std::function<HttpResponse(std::optional<std::string_view> refused)> resume;
};

struct HttpResponse {
  std::uint16_t status = 200;
  HeaderList headers;
  std::string body;
  // Set for HEAD: the headers (Content-Length included) describe `body`,
  // but the body is not sent.
  bool omit_body = false;
  // When set, `body` is empty and the body is this stream's, sent with
  // chunked transfer (HEAD sends the headers alone).
  std::shared_ptr<BodyStream> stream;
  // When set, this is no answer yet: the status, headers and body are the
  // deferred answer's.
  std::shared_ptr<DeferredAnswer> deferred;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
  // Replaces the header's value, or adds it at the end.
  void set_header(std::string_view name, std::string value);

  static HttpResponse empty(std::uint16_t status);
  static HttpResponse json(std::uint16_t status, std::string body);
  static HttpResponse text(std::uint16_t status, std::string body);
};

}  // namespace zendra::api
