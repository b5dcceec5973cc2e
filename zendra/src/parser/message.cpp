#include "zendra/parser/message.hpp"

#include <utility>

#include "split.hpp"
#include "zendra/parser/ack.hpp"
#include "zendra/parser/text.hpp"

namespace zendra {

namespace {

common::Unexpected<common::Error> fail(std::string text) { return common::unexpected(common::Error{std::move(text)}); }

// The text of one component of the first repetition of MSH-9.
std::string message_type_component(const Hl7Message& message, std::size_t component) {
  const Hl7Component* found = message.header.field(9).component_at(0, component);
  return found ? found->encode() : std::string();
}

}  // namespace

common::Result<Hl7Message> Hl7Message::parse(std::string_view text) { return parse(text, *common::system_random()); }

common::Result<Hl7Message> Hl7Message::parse(std::string_view text, common::Random& random) {
  // Every text the broker keeps is UTF-8 (the stored record refuses
  // anything else), so a message that is not is refused here, before it
  // could be acknowledged and then fail to be read back.
  if (!is_valid_utf8(text)) return fail("Message is not valid UTF-8");
  std::string_view body = trim_white_space(text);
  if (body.empty()) return fail("Empty message");

  std::size_t cr = body.find('\r');
  std::string_view first = body.substr(0, cr);
  // Only "MSH" alone and "MSH|..." are headers. A longer name ("MSHX|",
  // "MSH^A|") would have its first fields overwritten by the header steps.
  if (!first.starts_with("MSH") || (first.size() > 3 && first[3] != '|'))
    return fail("Message must start with MSH segment");

  Hl7Message message;
  message.header = Hl7Segment::parse_header(first, random);
  if (cr == std::string_view::npos) return message;

  common::Result<void> added;
  detail::split(body.substr(cr + 1), '\r', [&](std::string_view line) {
    if (!added || line.empty()) return;
    added = message.add_segment(Hl7Segment::parse(line));
  });
  if (!added) return common::unexpected(std::move(added).error());
  return message;
}

common::Result<void> Hl7Message::add_segment(Hl7Segment segment) {
  if (segment.name() == "MSH") return fail("Cannot add MSH segment (use header)");
  segments.push_back(std::move(segment));
  return common::ok();
}

std::string Hl7Message::encode_with(std::string_view separator) const {
  std::size_t size = header.encoded_size();
  for (const auto& segment : segments) size += separator.size() + segment.encoded_size();
  std::string out;
  out.reserve(size);
  header.encode_to(out);
  for (const auto& segment : segments) {
    out += separator;
    segment.encode_to(out);
  }
  std::string_view trimmed = trim_white_space(out);
  if (trimmed.size() != out.size()) return std::string(trimmed);
  return out;
}

std::string Hl7Message::encode() const { return encode_with("\r"); }

std::string Hl7Message::sending_application() const { return header.field(3).encode(); }
std::string Hl7Message::sending_facility() const { return header.field(4).encode(); }
std::string Hl7Message::message_type() const { return message_type_component(*this, 0); }
std::string Hl7Message::trigger_event() const { return message_type_component(*this, 1); }
std::string Hl7Message::control_id() const { return header.field(10).encode(); }

Hl7Message Hl7Message::create_ack(std::optional<std::string> error_text) const {
  return build_ack_message(*this, std::move(error_text));
}

Hl7Message Hl7Message::create_ack(std::optional<std::string> error_text, const common::Clock& clock,
                                  common::Random& random) const {
  return build_ack_message(*this, std::move(error_text), clock, random);
}

}  // namespace zendra
