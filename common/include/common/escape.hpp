// Escaping a text for the three places the broker writes one between
// double quotes: a JSON string, the debug rendering of error and
// configuration messages, and the value of a structured log field.
//
// The three differ on purpose, and each form is part of an interface (the
// JSON of a record and of a webhook body, error texts, log lines):
//
//   | byte              | Json             | Debug         | LogValue     |
//   | quote, backslash  | \"  \\           | \"  \\        | \"  \\       |
//   | LF, CR, TAB       | \n \r \t         | \n \r \t      | \n \r \t     |
//   | BS, FF            | \b \f            | \u{8} \u{c}   | \x08 \x0c    |
//   | NUL               | \u0000           | \0            | \x00         |
//   | other below 0x20  | \u00xx           | \u{x}         | \xNN         |
//   | DEL (0x7F)        | as is            | \u{7f}        | as is        |
//   | 0x80 and above    | UTF-8 as is; a   | as is         | as is        |
//   |                   | byte of no well- |               |              |
//   |                   | formed sequence  |               |              |
//   |                   | becomes U+FFFD   |               |              |
//
// Hexadecimal digits are lower-case; \u{x} has no leading zeros. Every other
// byte is written as it is. The functions never throw and may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

enum class Escapes : std::uint8_t { Json, Debug, LogValue };

// Appends `text` with the escapes of `escapes`, without the quotes.
void append_escaped(std::string& out, std::string_view text, Escapes escapes);

// The number of bytes `append_escaped` appends for `text`, so a caller can
// reserve a large buffer once.
std::size_t escaped_size(std::string_view text, Escapes escapes);

}  // namespace common
