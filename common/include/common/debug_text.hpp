// The debug rendering of a text, as error and configuration messages show
// a value: in double quotes and on one line. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `text` in double quotes: the quote and the backslash are escaped; tab,
// line feed, carriage return and NUL are written as \t, \n, \r and \0; the
// other control characters and DEL as \u{hex} (lower-case digits, no
// leading zeros). Every other byte is kept as it is (`Escapes::Debug` of
// common/escape.hpp).
std::string debug_quoted(std::string_view text);

}  // namespace common
