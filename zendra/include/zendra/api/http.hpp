// Plain HTTP request and response values for the API's router and handlers.
//
// The server converts between these and the wire; the router and the
// handlers work on them alone, so they are tested without a socket. Header
// names compare without regard to case; the order of response headers is
// kept as they were set.
//
// Thread-safety: plain values, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct HttpResponse {
  std::uint16_t status = 200;
  HeaderList headers;
  std::string body;
  // Set for HEAD: the headers (Content-Length included) describe `body`,
  // but the body is not sent.
  bool omit_body = false;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
  // Replaces the header's value, or adds it at the end.
  void set_header(std::string_view name, std::string value);

  static HttpResponse empty(std::uint16_t status);
  static HttpResponse json(std::uint16_t status, std::string body);
  static HttpResponse text(std::uint16_t status, std::string body);
};

}  // namespace zendra::api
