// Text helpers shared by the HL7 parser and the queue record.
//
// HL7 text and every text of a queue record is UTF-8. These helpers work on
// bytes and never throw; they may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zendra {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// truncated sequences, no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `text` without its leading and trailing Unicode White_Space (the 25 code
// points of that property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000).
// Bytes that are not a well-formed encoding of one of these are kept.
std::string_view trim_white_space(std::string_view text);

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

}  // namespace zendra
