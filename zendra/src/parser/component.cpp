/*
 * Splits one HL7 component at '&' into subcomponents and joins them again, storing and writing the
 * pieces as they are, without handling escapes.
 */
#include "zendra/parser/component.hpp"

#include <utility>

#include "split.hpp"

namespace zendra {

Hl7Component Hl7Component::parse(std::string_view text) {
  Hl7Component component{{}};
  detail::split(text, '&', [&](std::string_view piece) { component.subcomponents.emplace_back(piece); });
  return component;
}

void Hl7Component::set_subcomponent(std::string value, Hl7Index index) {
  std::size_t pos = hl7_position(index);
  while (subcomponents.size() <= pos) subcomponents.emplace_back();
  subcomponents[pos] = std::move(value);
}

std::size_t Hl7Component::encoded_size() const {
  // n pieces need n - 1 separators; without the check for an empty list, 0 - 1 would wrap to a
  // huge size and break the reserve in encode.
  std::size_t size = subcomponents.empty() ? 0 : subcomponents.size() - 1;
  for (const auto& text : subcomponents) size += text.size();
  return size;
}

void Hl7Component::encode_to(std::string& out) const {
  for (std::size_t i = 0; i < subcomponents.size(); ++i) {
    if (i != 0) out += '&';
    out += subcomponents[i];
  }
}

std::string Hl7Component::encode() const {
  std::string out;
  out.reserve(encoded_size());
  encode_to(out);
  return out;
}

}  // namespace zendra
