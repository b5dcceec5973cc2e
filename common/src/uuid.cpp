/*
 * Makes, parses and prints 16-byte UUIDs. Generation fills the bytes from a random source and then
 * overwrites the version and variant bits, in that order. Parsing strips an optional prefix and
 * braces and accepts 32 hex digits with or without hyphens, while printing yields one lowercase
 * hyphenated form that parses back to the same value.
 */
#include "common/uuid.hpp"

#include <algorithm>
#include <span>

#include "common/hex.hpp"

namespace common {

Uuid Uuid::v4(Random& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill(std::span<std::uint8_t>(bytes));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

Uuid Uuid::v4() { return v4(*system_random()); }

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() >= 9 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) text.remove_prefix(9);
  // The size test comes first because front and back need a nonempty text.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // pos counts the hyphens already passed, so a 36-character text is used up exactly: 32 digits
    // and 4 hyphens.
    if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex_digit_value(text[pos]);
    int lo = hex_digit_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where parse
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes_[i] >> 4];
    out += kDigits[bytes_[i] & 0x0f];
  }
  return out;
}

bool Uuid::is_nil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace common
