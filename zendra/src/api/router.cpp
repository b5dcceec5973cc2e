/*
 * Turns an HTTP request into a response. `Router::handle` checks the Host and Origin headers, then
 * `route` matches the path, checks the method and calls a handler; the free functions parse paths,
 * ids, list queries and host names for them. A handler may answer later through `deferred`, so
 * steps that need the finished answer (the HEAD flag, the cross-origin headers, the log line) are
 * attached with `layered` and run in that order, innermost first.
 */
#include "zendra/api/router.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <charconv>
#include <functional>
#include <set>

#include "common/log.hpp"
#include "zendra/metrics.hpp"

namespace zendra::api {

namespace {

namespace urls = boost::urls;

constexpr std::string_view kTraceTarget = "zendra::api";

// A new kind falls into the `default` of `allow_header` and `method_allowed`, which means GET and
// HEAD; one that takes other methods needs a case in both.
enum class RouteKind : std::uint8_t { Livez, Readyz, Messages, Message, MessageRetry, Stats, Metrics };

// `id` is a view into the path given to `match_route`, so a match is usable only while that text
// lives. `route` turns it into a `Uuid` before it returns.
struct RouteMatch {
  RouteKind kind;
  std::string_view id;  // the ":id" segment, still percent-encoded
};

// The methods each route has, as its 405 answer names them. A GET route
// also answers HEAD.
std::string_view allow_header(RouteKind kind) {
  switch (kind) {
    case RouteKind::Message: return "GET,HEAD,DELETE";
    case RouteKind::MessageRetry: return "POST";
    default: return "GET,HEAD";
  }
}

// Has to agree with `allow_header`, or a 405 answer would name a method that is refused. OPTIONS
// is absent because `route` answers it before asking here. Names compare exactly, so "get" is not
// GET.
bool method_allowed(RouteKind kind, std::string_view method) {
  switch (kind) {
    case RouteKind::Message: return method == "GET" || method == "HEAD" || method == "DELETE";
    case RouteKind::MessageRetry: return method == "POST";
    default: return method == "GET" || method == "HEAD";
  }
}

// Matches the percent-encoded path against the route table. Literal segments
// compare exactly as sent.
std::optional<RouteMatch> match_route(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  // Empty segments are kept: "/api/messages/" splits into "api", "messages" and "", which matches
  // neither the two-segment list route nor the message route, whose id may not be empty, and so
  // ends as a 404.
  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto is = [&](std::initializer_list<std::string_view> literal) {
    // The four-iterator form compares lengths too, so a path that is only a prefix of a route, or
    // longer than it, does not match.
    return std::equal(segments.begin(), segments.end(), literal.begin(), literal.end());
  };
  if (is({"livez"})) return RouteMatch{RouteKind::Livez, {}};
  if (is({"readyz"})) return RouteMatch{RouteKind::Readyz, {}};
  if (is({"api", "messages"})) return RouteMatch{RouteKind::Messages, {}};
  if (is({"api", "stats"})) return RouteMatch{RouteKind::Stats, {}};
  if (is({"metrics"})) return RouteMatch{RouteKind::Metrics, {}};
  if (segments.size() >= 3 && segments[0] == "api" && segments[1] == "messages" && !segments[2].empty()) {
    if (segments.size() == 3) return RouteMatch{RouteKind::Message, segments[2]};
    if (segments.size() == 4 && segments[3] == "retry") return RouteMatch{RouteKind::MessageRetry, segments[2]};
  }
  return std::nullopt;
}

// Reads ASCII digits alone: an empty text, "+5", "-1" and " 7" give nothing, while "007" is 7. The
// largest value taken is 18446744073709551615.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // above 2^64-1
  return value;
}

// Names match in lower case only. An unknown name gives nullopt, which `parse_list_query` stores
// as the filter without refusing the request.
std::optional<MessageState> state_filter(std::string_view text) {
  static constexpr std::pair<std::string_view, MessageState> kStates[] = {
      {"pending", MessageState::Pending},   {"processing", MessageState::Processing},
      {"retrying", MessageState::Retrying}, {"completed", MessageState::Completed},
      {"failed", MessageState::Failed},     {"cancelled", MessageState::Cancelled},
  };
  for (const auto& [name, state] : kStates)
    if (name == text) return state;
  return std::nullopt;
}

// The id from the path in any form `Uuid::parse` reads (upper case, without
// hyphens, in braces); percent-escapes are decoded first.
std::optional<common::Uuid> parse_id(std::string_view encoded) {
  // Fails on a malformed escape such as "%zz". The check comes first because `decode` works on a
  // view already known to be well formed.
  auto pct = urls::make_pct_string_view(encoded);
  if (!pct) return std::nullopt;
  std::string decoded = pct->decode();
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return common::Uuid::parse(decoded);
}

// The version arrives as one number, major times ten plus minor: 11 gives 11 / 10 = 1 and 11 % 10
// = 1, hence "HTTP/1.1".
std::string http_version(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// True for an empty text, which `is_loopback_host` relies on for a host without a port;
// "localhost:" passes for the same reason. The port's range is not checked.
bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first, since this form of `std::equal` reads as many characters from
  // `b` as `a` has. Only A to Z are folded, whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Applies `layer` to `response` now or, when the answer is deferred, to the
// answer once it is made.
HttpResponse layered(HttpResponse response, std::function<void(HttpResponse&)> layer) {
  if (!response.deferred) {
    layer(response);
    return response;
  }
  // The wrapper keeps the same charge and passes `refused` through, so an answer made for a
  // refusal gets the layer too. It calls `layered` again on the result because that may itself be
  // deferred; the layer then moves on to the next answer and still runs on the finished one.
  auto deferred = std::make_shared<DeferredAnswer>();
  deferred->charge = response.deferred->charge;
  deferred->resume = [inner = std::move(response.deferred->resume), layer = std::move(layer)](
                         std::optional<std::string_view> refused) { return layered(inner(refused), layer); };
  response.deferred = std::move(deferred);
  return response;
}

// `allowed`: the request's origin when it may read the answer.
void add_cors_headers(HttpResponse& response, const std::optional<std::string>& allowed, bool preflight) {
  if (allowed) {
    response.set_header("Access-Control-Allow-Origin", *allowed);
    if (preflight) {
      response.set_header("Access-Control-Allow-Methods", "*");
      response.set_header("Access-Control-Allow-Headers", "*");
    } else {
      response.set_header("Access-Control-Expose-Headers", "*");
    }
  }
  // Set even when no origin is granted: the headers above depend on who asks, so a cache must not
  // hand one origin's answer to another.
  response.set_header("Vary", std::string(kVary));
}

}  // namespace

common::Result<ListQuery> parse_list_query(std::string_view encoded_query) {
  ListQuery query;
  if (encoded_query.empty()) return query;
  auto params = urls::parse_query(encoded_query);
  if (!params) return common::unexpected(common::Error{"Invalid query string"});
  urls::encoding_opts form;
  // Form encoding writes a space as "+", so "a+b" decodes to "a b".
  form.space_as_plus = true;
  std::set<std::string> seen;
  for (auto param : *params) {
    std::string key = param.key.decode(form);
    std::string value = param.has_value ? param.value.decode(form) : std::string();
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
      return common::unexpected(common::Error{"Invalid query string: NUL byte"});
    // Keys are compared after decoding, so "limit=1&%6Cimit=2" counts as a repeat. Unknown keys
    // are otherwise ignored, but giving one twice is refused as well.
    if (!seen.insert(key).second)
      return common::unexpected(common::Error{"Invalid query string: parameter " + key + " given twice"});
    if (key == "state") {
      query.state = state_filter(value);
    } else if (key == "limit" || key == "offset") {
      // A bare "limit" without "=" has an empty value and is refused here, not taken as the
      // default. No upper bound is applied at this point.
      auto number = parse_u64(value);
      if (!number)
        return common::unexpected(
            common::Error{"Invalid query string: " + key + " must be an unsigned 64-bit integer"});
      (key == "limit" ? query.limit : query.offset) = *number;
    }
  }
  return query;
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080", `close` is 4, so the name is the three characters "::1", `after` is
    // ":8080" and the port "8080".
    name = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    if (!is_digits(port)) return false;
    in6_addr addr{};
    std::string text(name);
    if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&addr) && addr.s6_addr[12] == 127;
  }
  // An IPv6 address without brackets is cut at its last colon: "::1" becomes the name ":" and the
  // port "1", and then fails as an IPv4 address below.
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!is_digits(port)) return false;
  }
  // One trailing dot marks a fully qualified name, so "localhost." is treated as "localhost".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (iequals(name, "localhost")) return true;
  constexpr std::string_view kSuffix = ".localhost";
  // The leading dot in the suffix keeps "notlocalhost" out while "app.localhost" passes; the
  // strict size test refuses a bare ".localhost".
  if (name.size() > kSuffix.size() && iequals(name.substr(name.size() - kSuffix.size()), kSuffix)) return true;
  in_addr addr{};
  std::string text(name);
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

Router::Router(std::shared_ptr<QueueService> queue, RouterOptions options)
    : queue_(std::move(queue)), options_(std::move(options)) {
  // `handle` uses the clock without a null check, so it has to be set here.
  if (!options_.clock) options_.clock = common::system_clock();
}

bool Router::origin_allowed(const std::string* origin) const {
  // The whole origin must match an entry exactly, scheme and port included. A null pointer,
  // meaning no Origin header, is not allowed.
  return origin && std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), *origin) !=
                       options_.allowed_origins.end();
}

HttpResponse Router::handle(const HttpRequest& request) const {
  auto started = options_.clock->now_monotonic();
  common::log::Fields span = {
      {"method", request.method}, {"uri", request.target}, {"version", http_version(request.version)}};
  if (common::log::enabled(common::log::Level::Debug)) common::log::debug(kTraceTarget, "Request received", span);

  // Refused before the cross-origin layer: no origin is granted, but the
  // answer carries the same `Vary` as every other.
  auto refused = [](std::uint16_t status) {
    HttpResponse answer = HttpResponse::empty(status);
    answer.set_header("Vary", std::string(kVary));
    return answer;
  };
  HttpResponse response;
  const std::string* host = request.header("Host");
  if (count_header(request.headers, "Host") > 1) {
    // Two Host headers make the request's target ambiguous (RFC 9110): one
    // check could read the first while a proxy or handler reads another.
    response = refused(400);
  } else if (count_header(request.headers, "Origin") > 1) {
    // A browser sends one Origin at most; two are forged, and the origin
    // checks below must never pass on one of them while the other is foreign.
    response = refused(403);
  } else if (options_.loopback_only && host && !is_loopback_host(*host)) {
    // Refused before anything else: the name the browser used is not this
    // machine's, so the page asking may be a rebinding attack.
    response = refused(403);
  } else {
    // Reached with at most one Host and one Origin, so `route` can look up the origin by name
    // without ambiguity.
    response = route(request);
  }

  // Captures by value because a deferred answer can run this after `handle` has returned. The
  // latency then includes the wait until the answer was made.
  auto trace = [span = std::move(span), started, clock = options_.clock](HttpResponse& answer) {
    auto latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now_monotonic() - started);
    common::log::Fields done = span;
    done.emplace_back("status", static_cast<std::uint64_t>(answer.status));
    done.emplace_back("latency_ms", static_cast<std::int64_t>(latency_ms.count()));
    common::log::debug(kTraceTarget, "Response produced", done);
    if (answer.status >= 500 && answer.status <= 599) common::log::error(kTraceTarget, "Request failed", done);
  };
  return layered(std::move(response), std::move(trace));
}

HttpResponse Router::route(const HttpRequest& request) const {
  HttpResponse response;
  std::optional<std::string> allowed;
  // Copied out of the request, since the cross-origin layer may run on a deferred answer after the
  // request is gone.
  if (origin_allowed(request.header("Origin"))) allowed = *request.header("Origin");
  // Accepts a path with an optional query, such as "/api/messages?limit=5"; a full URL as the
  // target gets the 400. The result views `request.target`.
  auto url = urls::parse_origin_form(request.target);
  std::optional<RouteMatch> match;
  if (!url) {
    response = HttpResponse::text(400, "Invalid request target");
  } else if (!(match = match_route(url->encoded_path()))) {
    response = HttpResponse::empty(404);
  } else if (request.method == "OPTIONS") {
    // Every OPTIONS request is a cross-origin preflight; no handler runs.
    response = HttpResponse::empty(200);
    // Applied directly, with an early return, so that the layer at the end does not add the
    // headers of an ordinary answer to a preflight.
    add_cors_headers(response, allowed, true);
    return response;
  } else if (!method_allowed(match->kind, request.method)) {
    response = HttpResponse::empty(405);
    response.set_header("Allow", std::string(allow_header(match->kind)));
  } else if (request.method != "GET" && request.method != "HEAD" && request.header("Origin") &&
             !origin_allowed(request.header("Origin"))) {
    // A page of another origin may send a form POST without a preflight;
    // it must not change the queue even though it could not read the answer.
    response = HttpResponse::empty(403);
  } else {
    bool head = request.method == "HEAD";
    QueueService& queue = *queue_;
    switch (match->kind) {
      case RouteKind::Livez: response = health_handler(); break;
      case RouteKind::Readyz: response = ready_handler(queue); break;
      case RouteKind::Stats: response = stats_handler(queue); break;
      case RouteKind::Metrics:
        // The depth gauges follow the queue's own counts (its in-memory
        // index, no table walk); a failed count leaves them as they were.
        if (auto stats = queue.count_by_state()) {
          set_queue_depth(stats->pending, stats->processing, stats->retrying, stats->completed, stats->failed);
        }
        response = metrics_handler();
        break;
      case RouteKind::Messages: {
        auto query = parse_list_query(url->encoded_query());
        // The parser's message becomes the body of the 400, which tells the client which parameter
        // was refused.
        response = query ? list_messages_handler(queue, *query) : HttpResponse::text(400, query.error().message);
        break;
      }
      case RouteKind::Message:
      case RouteKind::MessageRetry: {
        auto id = parse_id(match->id);
        if (!id) {
          response = HttpResponse::text(400, "Invalid message id: not a UUID");
        } else if (match->kind == RouteKind::MessageRetry) {
          response = retry_message_handler(queue_, *id);
        } else if (request.method == "DELETE") {
          response = cancel_message_handler(queue_, *id);
        } else {
          // Only GET and HEAD are left here, as `method_allowed` admits nothing else beside DELETE
          // for this route.
          response = get_message_handler(queue_, *id);
        }
        break;
      }
    }
    // HEAD runs the same handler as GET and only marks the body to be left out. The flag is set in
    // a layer because a deferred answer does not exist yet.
    response = layered(std::move(response), [head](HttpResponse& answer) { answer.omit_body = head; });
  }
  // Wraps the error answers above too, so a page of an allowed origin can read a 400, 404 or 405
  // as well as a success.
  return layered(std::move(response), [allowed](HttpResponse& answer) { add_cors_headers(answer, allowed, false); });
}

}  // namespace zendra::api
