#include "zendra/parser/segment.hpp"

#include <utility>

#include "common/uuid.hpp"
#include "split.hpp"

namespace zendra {

namespace {

constexpr std::string_view kStandardEncodingCharacters = "^~\\&";

void add_fields(Hl7Segment& segment, std::string_view text) {
  segment.fields.reserve(segment.fields.size() + detail::piece_count(text, '|'));
  detail::split(text, '|', [&](std::string_view piece) { segment.fields.push_back(Hl7Field::parse(piece)); });
}

void pad_to(Hl7Segment& segment, std::size_t count) {
  while (segment.fields.size() < count) segment.fields.push_back(Hl7Field::empty());
}

}  // namespace

Hl7Segment Hl7Segment::parse(std::string_view line) {
  Hl7Segment segment;
  add_fields(segment, line);
  return segment;
}

Hl7Segment Hl7Segment::parse_header(std::string_view line) { return parse_header(line, *common::system_random()); }

Hl7Segment Hl7Segment::parse_header(std::string_view line, common::Random& random) {
  Hl7Segment header;
  if (line.starts_with("MSH|")) {
    // Splitting the line on "|" would make the field separator itself an
    // empty element 1 and would read whatever encoding characters follow as
    // element 1, moving every later field down by one. So the name and MSH-1
    // are taken by position and MSH-2 is the text up to the next "|", kept
    // as one value even when it differs from the standard four characters.
    std::string_view after = line.substr(4);
    std::size_t bar = after.find('|');
    std::string_view encoding = after.substr(0, bar);
    header.fields.push_back(Hl7Field::parse("MSH"));
    header.fields.emplace_back().set_value("|");
    header.fields.emplace_back().set_value_str(encoding.empty() ? kStandardEncodingCharacters : encoding);
    if (bar != std::string_view::npos) add_fields(header, after.substr(bar + 1));
  } else {
    // "MSH" alone, or a line handed in directly that is no header form at
    // all: element 1 and 2 are written over as they stand.
    add_fields(header, line);
    pad_to(header, 2);
    header.fields[1].set_value("|");
    pad_to(header, 3);
    header.fields[2].set_value_str(kStandardEncodingCharacters);
  }
  if (header.fields.size() <= 10 || header.fields[10].encoded_size() == 0) {
    pad_to(header, 11);
    header.fields[10].set_value(common::Uuid::v4(random).to_string());
  }
  return header;
}

const Hl7Field& Hl7Segment::field(std::size_t n) const { return n < fields.size() ? fields[n] : Hl7Field::empty(); }

std::string Hl7Segment::name() const { return field(0).encode(); }

void Hl7Segment::set_field(std::string value, Hl7Index field, Hl7Index repetition, Hl7Index component,
                           Hl7Index subcomponent) {
  // Element n is field n, so the index is used as it is.
  std::size_t index = field.value_or(1);
  pad_to(*this, index + 1);
  fields[index].set_value(std::move(value), repetition, component, subcomponent);
}

void Hl7Segment::set_field_str(std::string_view value, Hl7Index field, Hl7Index repetition, Hl7Index component,
                               Hl7Index subcomponent) {
  set_field(std::string(value), field, repetition, component, subcomponent);
}

std::size_t Hl7Segment::encoded_size() const {
  std::size_t size = fields.empty() ? 0 : fields.size() - 1;
  for (const auto& f : fields) size += f.encoded_size();
  return size;
}

void Hl7Segment::encode_to(std::string& out) const {
  std::size_t start = out.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out += '|';
    fields[i].encode_to(out);
  }
  // A header joins as "MSH" "|" "|" (element 1) "|" element 2: give it back
  // its usual beginning.
  if (out.compare(start, 6, "MSH|||") == 0) out.erase(start + 4, 2);
}

std::string Hl7Segment::encode() const {
  std::string out;
  out.reserve(encoded_size());
  encode_to(out);
  return out;
}

}  // namespace zendra
