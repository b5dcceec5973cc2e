/*
 * Strips Unicode white space from both ends of UTF-8 text without decoding it, by matching the
 * byte sequences of the White_Space code points. One helper recognises such a sequence going
 * forward, and the backward one reuses it at one, two and three bytes before the end. The result
 * is a view into the caller's buffer, so it must not outlive that buffer.
 */
#include "zendra/parser/text.hpp"

#include <cstddef>
#include <cstdint>

namespace zendra {

namespace {

// Plain char may be signed, and 0xc2 would then compare as a negative number.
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
  // For U+3000 (e3 80 80) lengths 1 and 2 start on a continuation byte and give 0, and length 3
  // matches.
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

}  // namespace zendra
