// UTF-8: validation, decoding and encoding of code points, and the two
// ways of turning bytes that are not UTF-8 into text that is.
//
// Validation is strict: no stray continuation bytes, no truncated
// sequences, no overlong forms, no surrogates (U+D800..U+DFFF) and nothing
// above U+10FFFF. Every function works on bytes, never throws and may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

// Where the first ill-formed sequence of a text starts, and how long it is.
struct Utf8Error {
  // Index of the first byte of the ill-formed sequence; every byte before
  // it is well-formed UTF-8.
  std::size_t position = 0;
  // The bytes from `position` that can be told to be ill-formed: 1 for a
  // byte that can start no sequence, else the lead byte and the
  // continuation bytes that fit before the one that does not. 0 when the
  // text ends inside a sequence that was well-formed so far (a longer text
  // might complete it).
  std::size_t length = 0;

  bool incomplete() const { return length == 0; }
  bool operator==(const Utf8Error&) const = default;
};

// The first ill-formed sequence of `text`, or none when it is all UTF-8.
std::optional<Utf8Error> find_invalid_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// The length (1 to 4) of the well-formed sequence that starts at `pos`, or
// 0 when none does. `pos` must be inside `text`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Decodes the code point that starts at `pos` and moves `pos` past it; none
// (and `pos` unchanged) when no well-formed sequence starts there.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `cp`, which must be a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// `text` with each byte that is not part of a well-formed sequence
// replaced by U+FFFD; well-formed text comes back unchanged. For text from
// outside (a peer's answer) that is kept or shown as UTF-8.
std::string replace_invalid_utf8(std::string_view text);

// `text` as UTF-8 that still says which bytes it held: well-formed text
// comes back unchanged; otherwise every backslash is doubled and each byte
// that is not part of a well-formed sequence is written as "\xNN" (two
// upper-case hexadecimal digits). For names from the file system, which
// Linux lets hold any bytes.
std::string escape_invalid_utf8(std::string_view text);

}  // namespace common
