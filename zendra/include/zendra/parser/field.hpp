// One HL7 field: repetitions ("~") of components ("^") of sub-components ("&").
//
// Parsing and encoding are exact inverses: `Hl7Field::parse(t).encode() == t`
// for every text t. A field is a plain value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/parser/component.hpp"

namespace zendra {

struct Hl7Field {
  // Never empty after parsing: the empty field is one repetition holding
  // one component holding one empty sub-component.
  std::vector<Hl7Repetition> repetitions{Hl7Repetition{Hl7Component{}}};

  static Hl7Field parse(std::string_view text);

  // The shared empty field that reading beyond the end of a segment gives.
  // Built once, on first use, safely from any thread; never changed.
  static const Hl7Field& empty();

  // Writes `value` into one sub-component, padding missing repetitions and
  // components with empty ones; everything else in the field stays. The
  // three forms differ only in how the text is handed over.
  void set_value(std::string value, Hl7Index repetition = std::nullopt, Hl7Index component = std::nullopt,
                 Hl7Index subcomponent = std::nullopt);
  void set_value_cloned(const std::string& value, Hl7Index repetition = std::nullopt, Hl7Index component = std::nullopt,
                        Hl7Index subcomponent = std::nullopt);
  void set_value_str(std::string_view value, Hl7Index repetition = std::nullopt, Hl7Index component = std::nullopt,
                     Hl7Index subcomponent = std::nullopt);

  // The component at 0-based positions, or nullptr when the field has none.
  const Hl7Component* component_at(std::size_t repetition, std::size_t component) const;

  // The repetitions joined with "~"; this is also the field's text.
  std::string encode() const;
  void encode_to(std::string& out) const;
  std::size_t encoded_size() const;

  bool operator==(const Hl7Field&) const = default;
};

}  // namespace zendra
