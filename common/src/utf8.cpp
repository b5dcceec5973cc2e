/*
 * Validates, decodes, encodes and repairs UTF-8. One function judges the sequence at a position,
 * and validation, decoding and both rewriting functions rest on its verdict, so they agree on what
 * is ill-formed. Repair first validates the whole text and copies it unchanged if nothing is
 * wrong; otherwise it walks the text sequence by sequence and treats each offending byte on its
 * own.
 */
#include "common/utf8.hpp"

#include <cstring>

namespace common {
namespace {

std::uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

// The sequence that starts at `pos`: its length when it is well-formed (as
// `ok`), else the bytes known to be ill-formed (0 for an incomplete one).
struct Step {
  bool ok;
  std::size_t length;
};

// Needs pos < text.size(), since the lead byte is read without a check.
Step step_at(std::string_view text, std::size_t pos) {
  const std::uint8_t lead = byte_at(text, pos);
  if (lead < 0x80) return {true, 1};
  std::size_t width;
  // The allowed range of the second byte: narrower after the leads whose
  // full range would take in overlong forms, surrogates or values above
  // U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80, which would be
  // overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {false, 1};
  }
  for (std::size_t k = 1; k < width; ++k) {
    // Running out of text is tested before the byte is read, and only after the earlier bytes
    // fitted: E2 82 at the end gives 0, but E2 28 gives 1.
    if (pos + k >= text.size()) return {false, 0};
    const std::uint8_t c = byte_at(text, pos + k);
    const bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    // The misfit itself isn't counted, as it may start a sequence of its own: E2 82 28 gives 2.
    if (!fits) return {false, k};
  }
  return {true, width};
}

// Moves `pos` past the ASCII bytes at it, eight at a time where it can:
// most of what is checked (keys, HL7 text, configuration) is ASCII.
void skip_ascii(std::string_view text, std::size_t& pos) {
  const std::size_t n = text.size();
  // pos must not exceed n, or this unsigned difference would wrap around.
  while (n - pos >= 8) {
    std::uint64_t word;
    // memcpy avoids an unaligned read, and the mask tests the top bit of all eight bytes whatever
    // the byte order.
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    pos += 8;
  }
  while (pos < n && byte_at(text, pos) < 0x80) ++pos;
}

template <typename OnInvalid>
std::string rewrite_invalid(std::string_view text, bool double_backslash, OnInvalid on_invalid) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      on_invalid(out, byte_at(text, i));
      // Steps over one byte, not the whole bad sequence, so ED A0 80 calls on_invalid three times.
      ++i;
      continue;
    }
    // Doubled so that a backslash from the text can't be mistaken for the start of an escape.
    if (double_backslash && text[i] == '\\') out += '\\';
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::optional<Utf8Error> find_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (true) {
    // May stop at the end of the text, so the size is checked before step_at reads a lead byte.
    skip_ascii(text, i);
    if (i >= text.size()) return std::nullopt;
    const Step step = step_at(text, i);
    if (!step.ok) return Utf8Error{i, step.length};
    i += step.length;
  }
}

bool is_valid_utf8(std::string_view text) { return !find_invalid_utf8(text); }

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const Step step = step_at(text, pos);
  return step.ok ? step.length : 0;
}

// On an ill-formed or incomplete sequence pos stays put, so the caller must move it or stop.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  const std::size_t n = utf8_sequence_length(text, pos);
  if (n == 0) return std::nullopt;
  const std::uint8_t lead = byte_at(text, pos);
  // The mask keeps the lead's payload bits. For C3 A9, n is 2 and the mask 0x1F, giving 3; then 3
  // << 6 | 0x29 is U+00E9.
  char32_t cp = n == 1 ? lead : lead & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte_at(text, pos + k) & 0x3F);
  pos += n;
  return cp;
}

// Picks the shortest form by range but doesn't check that cp is a scalar value; surrogates would
// be encoded as three bytes.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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

}  // namespace common
