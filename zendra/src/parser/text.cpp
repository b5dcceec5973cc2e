#include "zendra/parser/text.hpp"

#include <cstddef>
#include <cstdint>

namespace zendra {

namespace {

std::uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

// Length of the White_Space code point that starts at `pos`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  std::size_t left = text.size() - pos;
  std::uint8_t b0 = byte_at(text, pos);
  if ((b0 >= 0x09 && b0 <= 0x0d) || b0 == 0x20) return 1;
  if (b0 == 0xc2 && left >= 2) {
    std::uint8_t b1 = byte_at(text, pos + 1);
    return b1 == 0x85 || b1 == 0xa0 ? 2 : 0;
  }
  if (left < 3 || (b0 != 0xe1 && b0 != 0xe2 && b0 != 0xe3)) return 0;
  std::uint8_t b1 = byte_at(text, pos + 1);
  std::uint8_t b2 = byte_at(text, pos + 2);
  bool white = false;
  if (b0 == 0xe1) {
    white = b1 == 0x9a && b2 == 0x80;  // U+1680
  } else if (b0 == 0xe2 && b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    white = (b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf;
  } else if (b0 == 0xe2 && b1 == 0x81) {
    white = b2 == 0x9f;  // U+205F
  } else if (b0 == 0xe3) {
    white = b1 == 0x80 && b2 == 0x80;  // U+3000
  }
  return white ? 3 : 0;
}

// Length of the White_Space code point that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_at(text, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = white_space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t len = white_space_before(text, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::uint8_t b0 = byte_at(text, i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      len = 3;
      if (b0 == 0xe0) lo = 0xa0;  // overlong
      if (b0 == 0xed) hi = 0x9f;  // surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      len = 4;
      if (b0 == 0xf0) lo = 0x90;  // overlong
      if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    std::uint8_t b1 = byte_at(text, i + 1);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      std::uint8_t b = byte_at(text, i + k);
      if (b < 0x80 || b > 0xbf) return false;
    }
    i += len;
  }
  return true;
}

namespace {

// The length of the well-formed sequence that starts at `i`, or 0.
std::size_t valid_sequence_at(std::string_view text, std::size_t i) {
  std::uint8_t lead = byte_at(text, i);
  std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + width > text.size()) return 0;
  return is_valid_utf8(text.substr(i, width)) ? width : 0;
}

template <typename OnInvalid>
std::string rewrite_invalid(std::string_view text, bool double_backslash, OnInvalid on_invalid) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = valid_sequence_at(text, i);
    if (n == 0) {
      on_invalid(out, byte_at(text, i));
      ++i;
      continue;
    }
    if (double_backslash && text[i] == '\\') out += '\\';
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  return rewrite_invalid(text, false, [](std::string& out, std::uint8_t) { out += "\xEF\xBF\xBD"; });
}

std::string escape_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  return rewrite_invalid(text, true, [](std::string& out, std::uint8_t byte) {
    constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  });
}

}  // namespace zendra
