/*
 * Builds the API's responses and searches header lists, which keep insertion order and may hold a
 * name more than once. Lookup, counting and replacement share one case-blind comparison, so they
 * agree on which names are equal.
 */
#include "zendra/api/http.hpp"

namespace zendra::api {

namespace {

// Folds only A to Z, independent of locale: "Content-Type" equals "content-type", while bytes
// outside ASCII must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The first match wins. The pointer aims into `headers`, so it must not be used after that list
// changes or ends; null means absent.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return &v;
  return nullptr;
}

std::size_t count_header(const HeaderList& headers, std::string_view name) {
  std::size_t count = 0;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) ++count;
  return count;
}

// Overwrites the first match in place, keeping its position and the spelling of its name.
void HttpResponse::set_header(std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

HttpResponse HttpResponse::empty(std::uint16_t status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse HttpResponse::json(std::uint16_t status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::text(std::uint16_t status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace zendra::api
