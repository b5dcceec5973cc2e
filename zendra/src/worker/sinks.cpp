#include "zendra/worker/sinks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/escape.hpp"
#include "common/invariant.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "curl_client.hpp"
#include "zendra/parser/text.hpp"

namespace zendra::worker {

namespace {

constexpr std::string_view kTarget = "zendra::worker::sinks";
using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The origin (scheme, host and port) of a URL, for deciding whether the
// bearer secret may follow a redirect.
std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  return lower(parsed->scheme()) + "://" + lower(parsed->encoded_host()) + ":" +
         std::string(parsed->port().empty() ? (lower(parsed->scheme()) == "https" ? "443" : "80")
                                            : std::string_view(parsed->port()));
}

// Why `url` cannot be posted to, or none.
std::optional<std::string> url_problem(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "builder error: relative URL without a base or malformed URL";
  auto scheme = lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return fmt::format("builder error for url ({}): URL scheme is not allowed", redact_url(url));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return fmt::format("builder error for url ({}): URL has no host", redact_url(url));
  }
  return std::nullopt;
}

// A header value may hold visible characters, spaces, tabs and bytes of
// 0x80 and above; a control character (CR and LF above all) could end the
// header line and start another.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// The answer's body as text: at most kMaxErrorBody bytes with a marker when
// it was longer, decoded by its declared character set; empty when it does
// not decode.
std::string body_text(const Outcome& outcome) {
  std::string_view bytes = outcome.body;
  bool cut = bytes.size() > kMaxErrorBody;
  if (cut) {
    bytes = bytes.substr(0, kMaxErrorBody);
    // Do not end inside a UTF-8 sequence: a last sequence that the cut left
    // incomplete goes, a complete one stays.
    std::size_t back = 0;
    while (back < 3 && back < bytes.size() &&
           (static_cast<unsigned char>(bytes[bytes.size() - 1 - back]) & 0xC0) == 0x80) {
      ++back;
    }
    if (back < bytes.size()) {
      const std::size_t lead = bytes.size() - 1 - back;
      if (static_cast<unsigned char>(bytes[lead]) >= 0xC0 && common::utf8_sequence_length(bytes, lead) != back + 1) {
        bytes.remove_suffix(back + 1);
      }
    }
  }
  std::string charset = "utf-8";
  auto type = lower(outcome.content_type);
  if (auto at = type.find("charset="); at != std::string::npos) {
    auto value = trim(std::string_view(type).substr(at + 8));
    value = value.substr(0, value.find(';'));
    value = trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    charset = std::string(value);
  }
  std::string text;
  if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || charset == "ascii") {
    if (!is_valid_utf8(bytes)) return "";
    text = std::string(bytes);
  } else if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") {
    for (char c : bytes) {
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        text.push_back(c);
      } else {
        text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
        text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
      }
    }
  } else {
    return "";  // a character set we cannot decode
  }
  if (cut) text += fmt::format(" [body truncated at {} bytes]", kMaxErrorBody);
  return text;
}

common::Unexpected<common::Error> failed(std::string text) {
  return common::unexpected(common::Error{std::move(text)});
}

}  // namespace

std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto authority = url.substr(authority_start, authority_end - authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start + colon + 1));
  out += "***";
  out += url.substr(authority_start + at);
  return out;
}

std::string_view status_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

namespace {

// Whether `text` ends with no white space to trim.
bool ends_trimmed(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  return trimmed.data() + trimmed.size() == text.data() + text.size();
}

}  // namespace

std::string webhook_body(const MessageText& message) {
  // Written directly rather than through a JSON value, which would hold two
  // more copies of a large message: the header's encoding, CR and the
  // message's lines are escaped where they are. That is the message's
  // encoding as long as nothing is left to trim at either end, as every
  // parse leaves it; any other value is encoded whole. Parsed messages are
  // UTF-8; the escapes write U+FFFD for any byte that is not, as a guard.
  constexpr std::string_view kStart = "{\"direction\":\"inbound\",\"message\":\"";
  std::string head = message.header.encode();
  std::string_view lines = message.body;
  if (lines.empty() || trim_white_space(head).data() != head.data() || !ends_trimmed(lines)) {
    head = message.encode();
    lines = {};
  }
  std::string body;
  body.reserve(kStart.size() + common::escaped_size(head, common::Escapes::Json) +
               (lines.empty() ? 0 : 2 + common::escaped_size(lines, common::Escapes::Json)) + 2);
  body.append(kStart);
  common::append_escaped(body, head, common::Escapes::Json);
  if (!lines.empty()) {
    body += "\\r";
    common::append_escaped(body, lines, common::Escapes::Json);
  }
  body += "\"}";
  return body;
}

WebhookSink::WebhookSink(std::string url, std::optional<std::string> secret, std::uint64_t timeout_seconds,
                         std::shared_ptr<HttpClient> client)
    : url_(std::move(url)), secret_(std::move(secret)), timeout_seconds_(timeout_seconds), client_(std::move(client)) {
  builder_error_ = url_problem(url_);
  if (!builder_error_ && secret_ && !valid_header_value(*secret_)) {
    builder_error_ = "builder error: failed to parse header value";
  }
}

WebhookSink::~WebhookSink() = default;

std::shared_ptr<HttpClient> WebhookSink::make_client() {
  auto client = HttpClient::create();
  ZENDRA_INVARIANT(client.has_value(), "Failed to create HTTP client: " + (client ? "" : client.error().text()));
  return std::shared_ptr<HttpClient>(std::move(client).value());
}

std::shared_ptr<WebhookSink> WebhookSink::create(std::string url, std::optional<std::string> secret,
                                                 std::uint64_t timeout_seconds) {
  return create(std::move(url), std::move(secret), timeout_seconds, make_client());
}

std::shared_ptr<WebhookSink> WebhookSink::create(std::string url, std::optional<std::string> secret,
                                                 std::uint64_t timeout_seconds, std::shared_ptr<HttpClient> client) {
  return std::shared_ptr<WebhookSink>(
      new WebhookSink(std::move(url), std::move(secret), timeout_seconds, std::move(client)));
}

std::string WebhookSink::request_body(const MessageText& message) const { return webhook_body(message); }

asio::awaitable<common::Result<void>> WebhookSink::send(std::string body) {
  return deliver(shared_from_this(), std::move(body));
}

asio::awaitable<common::Result<void>> WebhookSink::deliver(std::shared_ptr<WebhookSink> sink, std::string text) {
  const auto body = std::make_shared<const std::string>(std::move(text));
  if (sink->builder_error_) co_return failed(*sink->builder_error_);
  // One deadline for the whole delivery, redirects included. Seconds beyond
  // what a clock can hold are clamped to a century.
  auto seconds = std::min<std::uint64_t>(sink->timeout_seconds_, std::uint64_t{100} * 365 * 24 * 3600);
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::string url = sink->url_;
  bool with_secret = sink->secret_.has_value();
  auto origin = origin_of(url);
  for (int redirects = 0;; ++redirects) {
    auto time_left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (time_left.count() <= 0) {
      co_return failed(fmt::format("error sending request for url ({}): operation timed out", redact_url(url)));
    }
    PostRequest request{url, {"Content-Type: application/json"}, body, time_left};
    if (with_secret) request.headers.push_back("Authorization: Bearer " + *sink->secret_);
    Outcome outcome = co_await sink->client_->async_post(std::move(request), asio::use_awaitable);
    if (!outcome.completed) {
      co_return failed(fmt::format("error sending request for url ({}): {}", redact_url(url), outcome.failure));
    }
    if (outcome.status >= 200 && outcome.status <= 299) {
      common::log::debug(kTarget, fmt::format("Webhook delivery successful to {}", redact_url(sink->url_)));
      co_return common::ok();
    }
    bool keeps_post = outcome.status == 307 || outcome.status == 308;
    if (keeps_post && !outcome.redirect_url.empty()) {
      if (redirects + 1 > kMaxRedirects) {
        co_return failed(fmt::format("error following redirect for url ({}): too many redirects", redact_url(url)));
      }
      if (auto problem = url_problem(outcome.redirect_url)) {
        co_return failed(fmt::format("error following redirect for url ({}): URL scheme is not allowed",
                                     redact_url(outcome.redirect_url)));
      }
      url = outcome.redirect_url;
      // The secret goes only where it was configured to go.
      if (origin_of(url) != origin) with_secret = false;
      continue;
    }
    co_return failed(
        fmt::format("HTTP {} {} from webhook: {}", outcome.status, status_reason(outcome.status), body_text(outcome)));
  }
}

std::vector<std::shared_ptr<MessageSink>> create_sinks(const std::vector<SinkConfig>& configs) {
  std::vector<std::shared_ptr<MessageSink>> sinks;
  sinks.reserve(configs.size());
  // One client drives any number of transfers at once; a few spread the
  // work of many sinks over a few threads.
  std::vector<std::shared_ptr<HttpClient>> clients;
  const std::size_t client_count = std::min(configs.size(), kMaxClientThreads);
  for (std::size_t i = 0; i < client_count; ++i) clients.push_back(WebhookSink::make_client());
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const auto* webhook = configs[i].webhook();
    ZENDRA_INVARIANT(webhook != nullptr, "a sink configuration of a kind other than webhook");
    sinks.push_back(WebhookSink::create(webhook->url, webhook->secret, webhook->timeout, clients[i % client_count]));
  }
  return sinks;
}

}  // namespace zendra::worker
