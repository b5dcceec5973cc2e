/*
 * Turns the text of one HL7 field into nested lists and back: '~' separates repetitions, '^'
 * separates components, and Hl7Component handles the level below. Writing pads the lists as far as
 * needed, while reading past their end gives a null pointer and changes nothing.
 */
#include "zendra/parser/field.hpp"

#include <utility>

#include "split.hpp"

namespace zendra {

namespace {

std::size_t repetition_size(const Hl7Repetition& repetition) {
  std::size_t size = repetition.empty() ? 0 : repetition.size() - 1;
  for (const auto& component : repetition) size += component.encoded_size();
  return size;
}

}  // namespace

Hl7Field Hl7Field::parse(std::string_view text) {
  // Built from empty lists: the default members would allocate a
  // placeholder only to throw it away, and parsing is allocation-bound.
  Hl7Field field{{}};
  detail::split(text, '~', [&](std::string_view repetition_text) {
    Hl7Repetition& repetition = field.repetitions.emplace_back();
    detail::split(repetition_text, '^',
                  [&](std::string_view component_text) { repetition.push_back(Hl7Component::parse(component_text)); });
  });
  return field;
}

// Gives callers a field to refer to where there is none, without allocating a new one; the
// reference stays valid until the program ends.
const Hl7Field& Hl7Field::empty() {
  // A function-local static is initialised exactly once even when several
  // threads reach it first together.
  static const Hl7Field kEmpty;
  return kEmpty;
}

// Missing positions before the target are filled with empty ones, so setting the third component
// of a field holding "a" encodes as "a^^v". Existing neighbours keep their values.
void Hl7Field::set_value(std::string value, Hl7Index repetition, Hl7Index component, Hl7Index subcomponent) {
  std::size_t rep_pos = hl7_position(repetition);
  while (repetitions.size() <= rep_pos) repetitions.push_back(Hl7Repetition{Hl7Component{}});
  Hl7Repetition& rep = repetitions[rep_pos];
  std::size_t comp_pos = hl7_position(component);
  while (rep.size() <= comp_pos) rep.emplace_back();
  rep[comp_pos].set_subcomponent(std::move(value), subcomponent);
}

void Hl7Field::set_value_cloned(const std::string& value, Hl7Index repetition, Hl7Index component,
                                Hl7Index subcomponent) {
  set_value(std::string(value), repetition, component, subcomponent);
}

void Hl7Field::set_value_str(std::string_view value, Hl7Index repetition, Hl7Index component, Hl7Index subcomponent) {
  set_value(std::string(value), repetition, component, subcomponent);
}

// Both positions count from zero. The pointer refers into the field's own lists, so a later change
// that grows them can invalidate it.
const Hl7Component* Hl7Field::component_at(std::size_t repetition, std::size_t component) const {
  if (repetition >= repetitions.size()) return nullptr;
  const Hl7Repetition& rep = repetitions[repetition];
  if (component >= rep.size()) return nullptr;
  return &rep[component];
}

// Must count the same separators as encode_to writes: "a^b~c" is 1 for '~', 3 for "a^b" and 1 for
// "c", so 5.
std::size_t Hl7Field::encoded_size() const {
  std::size_t size = repetitions.empty() ? 0 : repetitions.size() - 1;
  for (const auto& repetition : repetitions) size += repetition_size(repetition);
  return size;
}

void Hl7Field::encode_to(std::string& out) const {
  for (std::size_t r = 0; r < repetitions.size(); ++r) {
    if (r != 0) out += '~';
    const Hl7Repetition& repetition = repetitions[r];
    for (std::size_t c = 0; c < repetition.size(); ++c) {
      if (c != 0) out += '^';
      repetition[c].encode_to(out);
    }
  }
}

std::string Hl7Field::encode() const {
  std::string out;
  out.reserve(encoded_size());
  encode_to(out);
  return out;
}

}  // namespace zendra
