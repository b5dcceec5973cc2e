// Text helpers shared by the HL7 parser and the queue record.
//
// HL7 text and every text of a queue record is UTF-8. These helpers work on
// bytes and never throw; they may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace zendra {

// Strict UTF-8 checks and the two rewrites of ill-formed bytes
// (replacement by U+FFFD, "\xNN" escapes): see common/utf8.hpp.
using common::escape_invalid_utf8;
using common::is_valid_utf8;
using common::replace_invalid_utf8;

// `text` without its leading and trailing Unicode White_Space (the 25 code
// points of that property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000).
// Bytes that are not a well-formed encoding of one of these are kept.
std::string_view trim_white_space(std::string_view text);

}  // namespace zendra
