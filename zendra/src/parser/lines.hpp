// Private to the parser: how `Hl7Message::parse` and `MessageText::parse`
// read a message text into its header line and the lines after it, the
// header values both types report, and the lines of the acknowledgement
// both build.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "zendra/parser/segment.hpp"

namespace zendra::detail {

// Where the parts of a message text lie.
struct MessageLines {
  // The text without its leading and trailing white space.
  std::string_view body;
  // Its first line: the header.
  std::string_view header;
  // The text after the header's CR, up to the end of `body`; none when the
  // header is the only line.
  std::optional<std::string_view> rest;
};

// The checks both parses make, in their order: "Message is not valid
// UTF-8", "Empty message", then "Message must start with MSH segment" for a
// first line that is neither "MSH" alone nor begins with "MSH|" (a longer
// name such as "MSHX|" or "MSH^A|" would have its first fields overwritten
// by the header steps).
common::Result<MessageLines> message_lines(std::string_view text);

// Whether a later line would be a second header: its name, the text before
// its first "|", is exactly "MSH".
inline bool names_header(std::string_view line) { return line.substr(0, line.find('|')) == "MSH"; }

inline constexpr std::string_view kSecondHeader = "Cannot add MSH segment (use header)";

// The text of component `component` (from 0) of the first repetition of
// MSH-9, or the empty text.
std::string message_type_component(const Hl7Segment& header, std::size_t component);

// `text` without its leading and trailing white space, in its own buffer.
void trim_white_space_in_place(std::string& text);

// The acknowledgement's header line, with its MSH-10 left empty for the
// header's parse to fill: "MSH|^~\&|", received MSH-5, MSH-6, MSH-3 and
// MSH-4, the time stamp, "||ACK||", received MSH-11 and MSH-12, each
// received field's text written by `append_field(line, n)`. The line's
// buffer is made `reserve` bytes large first.
template <typename AppendField>
std::string ack_header_line(const AppendField& append_field, std::string_view timestamp, std::size_t reserve = 0) {
  std::string line;
  line.reserve(reserve);
  line += "MSH|^~\\&|";
  for (std::size_t n : {5, 6, 3, 4}) {
    append_field(line, n);
    line += '|';
  }
  line += timestamp;
  line += "||ACK||";
  append_field(line, 11);
  line += '|';
  append_field(line, 12);
  return line;
}

// The size of the line `ack_header_line` makes, with `field_size(n)` the
// size of received field n's text.
template <typename FieldSize>
std::size_t ack_header_line_size(const FieldSize& field_size, std::string_view timestamp) {
  std::size_t size = 9 + 4 + timestamp.size() + 7 + 1;
  for (std::size_t n : {5, 6, 3, 4, 11, 12}) size += field_size(n);
  return size;
}

// The MSA line: "MSA|", "AA" (or "AE" with an error text), "|", the
// received control id, "|" and the error text.
std::string ack_msa_line(std::string_view control_id, const std::optional<std::string>& error_text);

}  // namespace zendra::detail
