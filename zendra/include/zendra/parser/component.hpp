// One HL7 component: an ordered list of sub-component texts.
//
// The separators are fixed ("&" between sub-components) and no escape
// sequence is interpreted. A component is a plain value; copying it copies
// its texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendra {

// An optional 1-based position in a field; absent or 0 both mean the first.
using Hl7Index = std::optional<std::size_t>;

struct Hl7Component {
  // Never empty after parsing: an empty text is one empty sub-component.
  std::vector<std::string> subcomponents{std::string()};

  // Splits on "&", keeping empty pieces.
  static Hl7Component parse(std::string_view text);

  // Writes `value` at the sub-component `index`, appending empty
  // sub-components up to it.
  void set_subcomponent(std::string value, Hl7Index index = std::nullopt);

  // The sub-components joined with "&".
  std::string encode() const;
  void encode_to(std::string& out) const;
  std::size_t encoded_size() const;

  bool operator==(const Hl7Component&) const = default;
};

// One repetition of a field: its components in order.
using Hl7Repetition = std::vector<Hl7Component>;

// The position an optional 1-based index names.
inline std::size_t hl7_position(Hl7Index index) { return index && *index >= 1 ? *index - 1 : 0; }

}  // namespace zendra
