// One HL7 segment: its fields, with the segment name as element 0.
//
// Element n is field n in HL7 numbering. In a header (MSH) element 1 holds
// the field separator "|" and element 2 the encoding characters, so element
// n is MSH-n for every n. A segment is a plain value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.hpp"
#include "zendra/parser/field.hpp"

namespace zendra {

struct Hl7Segment {
  std::vector<Hl7Field> fields;

  // Splits one line on "|", keeping empty pieces; piece 0 is the name.
  static Hl7Segment parse(std::string_view line);

  // Reads the first line of a message so that element n is MSH-n, and gives
  // it a new version-4 UUID as MSH-10 when that field is empty or missing.
  //
  // A line that begins with "MSH|" keeps whatever stands between that "|"
  // and the next one as MSH-2, verbatim, so a header with other encoding
  // characters (the five of later versions, say) keeps every field in place
  // and re-encodes unchanged. The separators stay the fixed ones whatever
  // MSH-2 says. An empty MSH-2 becomes "^~\&".
  static Hl7Segment parse_header(std::string_view line);
  static Hl7Segment parse_header(std::string_view line, common::Random& random);

  // Element `n`, or the shared empty field when the segment is shorter.
  const Hl7Field& field(std::size_t n) const;
  // The text of element 0 (the empty text when there is none).
  std::string name() const;

  // Writes `value` into field `field` (used as is: element n is field n;
  // absent means 1), padding the segment with empty fields.
  void set_field(std::string value, Hl7Index field = std::nullopt, Hl7Index repetition = std::nullopt,
                 Hl7Index component = std::nullopt, Hl7Index subcomponent = std::nullopt);
  void set_field_str(std::string_view value, Hl7Index field = std::nullopt, Hl7Index repetition = std::nullopt,
                     Hl7Index component = std::nullopt, Hl7Index subcomponent = std::nullopt);

  // The elements joined with "|"; a header's "MSH|||" beginning (name, then
  // element 1 "|") is written as "MSH|".
  std::string encode() const;
  void encode_to(std::string& out) const;
  // At least the encoded length (exact but for the "MSH|||" rewrite), for
  // reserving a buffer once.
  std::size_t encoded_size() const;

  bool operator==(const Hl7Segment&) const = default;
};

}  // namespace zendra
