// The HTTP API's route table and its two layers.
//
// `Router::handle` turns one request into one response without touching a
// socket. A request passes, from the outside in: the request-trace layer
// (debug events on arrival and answer, an error event for a 5xx answer); the
// host check (while the server listens on a loopback address, a `Host` that
// names anything but this machine is refused, which defeats DNS rebinding);
// the cross-origin layer; then route matching and the route's handler.
//
// Routes, in the order they are registered:
//   GET          /livez                    health_handler
//   GET          /readyz                   ready_handler
//   GET          /api/messages             list_messages_handler
//   GET, DELETE  /api/messages/:id         get_message_handler, cancel_message_handler
//   POST         /api/messages/:id/retry   retry_message_handler
//   GET          /api/stats                stats_handler
//   GET          /metrics                  metrics_handler
// Paths match exactly (no prefix, no trailing slash); ":id" is one non-empty
// segment. An unknown path answers 404, a known path with a method it does
// not have 405 with `Allow`, OPTIONS is a cross-origin preflight, and HEAD on
// a GET route answers GET's status and headers without the body. The method
// is checked before ":id" is parsed.
//
// Cross-origin access is granted only to the origins in
// `RouterOptions::allowed_origins`, echoed back; every answer carries `Vary`
// (`kVary`), those refused before the cross-origin layer and the server's
// own refusals included.
// The API has no login, so a request from any other web page must not change
// the queue: a foreign `Origin` on a method other than GET and HEAD is refused
// with 403 before its handler runs. Requests without `Origin` (scrapers,
// command-line clients) are untouched.
//
// A deferred answer (zendra/api/http.hpp) passes the layers once it is made:
// its cross-origin headers are added and its status logged then.
//
// Thread-safety: a Router is immutable after construction; `handle` may run
// on many threads at once. Handlers that reach the queue block, so the server
// calls `handle` on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "zendra/api/handlers.hpp"
#include "zendra/api/http.hpp"

namespace zendra::api {

// The `Vary` value of every answer: the answer depends on the origin whether
// or not it was allowed, so caches must keep them apart.
inline constexpr std::string_view kVary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

struct RouterOptions {
  // The desktop shell's own origin and the web UI's development server.
  std::vector<std::string> allowed_origins = {"zendra://localhost", "http://localhost:4001", "http://127.0.0.1:4001"};
  // Set by the server when its listener is bound to a loopback address.
  bool loopback_only = false;
  // Times the request-trace latency; the system clock when unset.
  std::shared_ptr<common::Clock> clock;
};

// Parses the URL query of GET "/api/messages" (the part after "?", still
// percent-encoded). Fails, with a reason for the client, on a repeated
// parameter, a limit or offset that is not a decimal unsigned 64-bit number,
// or a name or value that decodes to a NUL byte. Unknown parameters are
// ignored; a state text that names no state means no filter.
common::Result<ListQuery> parse_list_query(std::string_view encoded_query);

// True when `host` (a Host header: a name or address, maybe with a port)
// names this machine: "localhost" or a name under ".localhost", an address
// in 127.0.0.0/8, or [::1].
bool is_loopback_host(std::string_view host);

class Router {
 public:
  Router(std::shared_ptr<QueueService> queue, RouterOptions options);

  HttpResponse handle(const HttpRequest& request) const;

 private:
  HttpResponse route(const HttpRequest& request) const;
  bool origin_allowed(const std::string* origin) const;

  std::shared_ptr<QueueService> queue_;
  RouterOptions options_;
};

}  // namespace zendra::api
