// Hexadecimal digits: the value of one digit, for parsers of text that
// spells bytes in hexadecimal (UUIDs, percent-encoded paths).
//
// Header only; no state, safe from any thread.
#pragma once

namespace common {

// The value (0 to 15) of the hexadecimal digit `c`, upper or lower case, or
// -1 when `c` is not one.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace common
