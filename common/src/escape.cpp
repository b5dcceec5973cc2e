#include "common/escape.hpp"

#include <array>

#include "common/utf8.hpp"

namespace common {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// Per form, the bytes that are written as they are. A byte of 0x80 or more
// is plain but in JSON, where it is checked as part of a UTF-8 sequence.
using PlainBytes = std::array<bool, 256>;

constexpr PlainBytes plain_bytes(Escapes escapes) {
  PlainBytes plain{};
  for (std::size_t c = 0x20; c < 256; ++c) plain[c] = true;
  plain['"'] = false;
  plain['\\'] = false;
  if (escapes == Escapes::Debug) plain[0x7f] = false;
  if (escapes == Escapes::Json) {
    for (std::size_t c = 0x80; c < 256; ++c) plain[c] = false;
  }
  return plain;
}

constexpr std::array<PlainBytes, 3> kPlain = {plain_bytes(Escapes::Json), plain_bytes(Escapes::Debug),
                                              plain_bytes(Escapes::LogValue)};

// The escape of a byte below 0x80 that is not plain; `buffer` holds it when
// it is made of digits.
std::string_view escape_of(unsigned char c, Escapes escapes, std::array<char, 8>& buffer) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  switch (escapes) {
    case Escapes::Json:
      if (c == '\b') return "\\b";
      if (c == '\f') return "\\f";
      buffer = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      return {buffer.data(), 6};
    case Escapes::Debug: {
      if (c == 0) return "\\0";
      std::size_t n = 0;
      buffer[n++] = '\\';
      buffer[n++] = 'u';
      buffer[n++] = '{';
      if (c >= 0x10) buffer[n++] = kHex[c >> 4];
      buffer[n++] = kHex[c & 0xf];
      buffer[n++] = '}';
      return {buffer.data(), n};
    }
    case Escapes::LogValue: buffer = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]}; return {buffer.data(), 4};
  }
  return {};
}

// Walks `text` as `append_escaped` writes it: `plain` gets each run of bytes
// written as they are, `escaped` each escape.
template <typename Plain, typename Escaped>
void walk(std::string_view text, Escapes escapes, Plain&& plain, Escaped&& escaped) {
  const PlainBytes& as_is = kPlain[static_cast<std::size_t>(escapes)];
  std::array<char, 8> buffer{};
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && as_is[static_cast<unsigned char>(text[run])]) ++run;
    if (run != i) plain(text.substr(i, run - i));
    i = run;
    if (i == text.size()) return;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // JSON only: a whole well-formed sequence as it is, else U+FFFD for
      // the byte.
      if (const std::size_t length = utf8_sequence_length(text, i); length != 0) {
        plain(text.substr(i, length));
        i += length;
      } else {
        escaped(kReplacement);
        ++i;
      }
      continue;
    }
    escaped(escape_of(c, escapes, buffer));
    ++i;
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, Escapes escapes) {
  auto append = [&out](std::string_view piece) { out.append(piece); };
  walk(text, escapes, append, append);
}

std::size_t escaped_size(std::string_view text, Escapes escapes) {
  std::size_t size = 0;
  auto count = [&size](std::string_view piece) { size += piece.size(); };
  walk(text, escapes, count, count);
  return size;
}

}  // namespace common
