// Private to the parser: how `Hl7Message::parse` and `MessageText::parse`
// read a message text into its header line and the lines after it, and the
// header values both types report.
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

}  // namespace zendra::detail
