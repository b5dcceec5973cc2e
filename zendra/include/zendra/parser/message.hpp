// The HL7 version 2 message: a header and the segments after it.
//
// Segments are separated by carriage return, fields by "|", repetitions by
// "~", components by "^" and sub-components by "&". These are fixed: MSH-2
// is never read to choose them, and no escape sequence is interpreted on
// input or produced on output.
//
// A message is a plain value owned by one task at a time; copying it copies
// the whole tree, and nothing in it refers back to the text it came from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "zendra/parser/segment.hpp"

namespace zendra {

struct Hl7Message {
  // The first line; element n is MSH-n.
  Hl7Segment header;
  // The other lines in input order; never one named "MSH".
  std::vector<Hl7Segment> segments;

  // Fails with "Empty message", "Message is not valid UTF-8", "Message must
  // start with MSH segment" or "Cannot add MSH segment (use header)". The
  // random source makes the control id of a header that has none.
  static common::Result<Hl7Message> parse(std::string_view text);
  static common::Result<Hl7Message> parse(std::string_view text, common::Random& random);

  // Appends `segment`, or refuses one named exactly "MSH" and leaves the
  // message unchanged.
  common::Result<void> add_segment(Hl7Segment segment);

  // The header and the segments joined with `separator`, without leading
  // or trailing white space.
  std::string encode_with(std::string_view separator) const;
  // encode_with("\r").
  std::string encode() const;

  std::string sending_application() const;  // MSH-3
  std::string sending_facility() const;     // MSH-4
  std::string message_type() const;         // MSH-9, first repetition, component 1
  std::string trigger_event() const;        // MSH-9, first repetition, component 2
  std::string control_id() const;           // MSH-10

  // The acknowledgement of this message: "AA" without an error text, "AE"
  // with one. See build_ack_message.
  Hl7Message create_ack(std::optional<std::string> error_text = std::nullopt) const;
  Hl7Message create_ack(std::optional<std::string> error_text, const common::Clock& clock,
                        common::Random& random) const;

  bool operator==(const Hl7Message&) const = default;
};

}  // namespace zendra
