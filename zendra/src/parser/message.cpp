/*
 * Turns an HL7 text into a tree of header and segments, and the tree back into text. A parse first
 * finds the header line and the text after it, then builds the header, then adds the later lines
 * one by one through `add_segment`, so parsed and added segments meet the same check. The text
 * checks, the trimming and the MSA line in `detail` also serve `MessageText`, so a change there
 * alters both kinds of message.
 */
#include "zendra/parser/message.hpp"

#include <utility>

#include "lines.hpp"
#include "split.hpp"
#include "zendra/parser/ack.hpp"
#include "zendra/parser/text.hpp"

namespace zendra {

namespace {

common::Unexpected<common::Error> fail(std::string text) { return common::unexpected(common::Error{std::move(text)}); }

}  // namespace

namespace detail {

common::Result<MessageLines> message_lines(std::string_view text) {
  // Every text the broker keeps is UTF-8 (the stored record refuses
  // anything else), so a message that is not is refused here, before it
  // could be acknowledged and then fail to be read back.
  if (!is_valid_utf8(text)) return fail("Message is not valid UTF-8");
  // The parts are views into the caller's text, which has to outlive them; `MessageText::parse`
  // moves its lines within that same buffer while it still reads through them.
  MessageLines lines;
  lines.body = trim_white_space(text);
  if (lines.body.empty()) return fail("Empty message");
  const std::size_t cr = lines.body.find('\r');
  lines.header = lines.body.substr(0, cr);
  // The size test comes before the index, so a bare "MSH" passes without a fourth character being
  // read. A line feed does not end the header, so "MSH\nPID|1" is refused here.
  if (!lines.header.starts_with("MSH") || (lines.header.size() > 3 && lines.header[3] != '|'))
    return fail("Message must start with MSH segment");
  if (cr != std::string_view::npos) lines.rest = lines.body.substr(cr + 1);
  return lines;
}

std::string message_type_component(const Hl7Segment& header, std::size_t component) {
  const Hl7Component* found = header.field(9).component_at(0, component);
  return found ? found->encode() : std::string();
}

std::string ack_msa_line(std::string_view control_id, const std::optional<std::string>& error_text) {
  std::string msa = "MSA|";
  // The presence of an error text decides the code, not its length: an empty one still gives
  // "MSA|AE|C1|" for control id C1.
  msa += error_text ? "AE" : "AA";
  msa += '|';
  msa += control_id;
  msa += '|';
  if (error_text) msa += *error_text;
  return msa;
}

void trim_white_space_in_place(std::string& text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() == text.size()) return;
  const auto begin = static_cast<std::size_t>(trimmed.data() - text.data());
  // The tail is cut first, so the erase moves only the characters that stay: "  ab " has `begin`
  // 2, is cut to 4 characters, then loses the first 2 and leaves "ab".
  text.resize(begin + trimmed.size());
  text.erase(0, begin);
}

}  // namespace detail

common::Result<Hl7Message> Hl7Message::parse(std::string_view text) { return parse(text, *common::system_random()); }

common::Result<Hl7Message> Hl7Message::parse(std::string_view text, common::Random& random) {
  ZENDRA_TRY_ASSIGN(auto lines, detail::message_lines(text));
  Hl7Message message;
  message.header = Hl7Segment::parse_header(lines.header, random);
  if (!lines.rest) return message;

  common::Result<void> added;
  detail::split(*lines.rest, '\r', [&](std::string_view line) {
    // The callback has no way to end the split, so after a refused line the later ones are passed
    // over and the first error stays in `added`.
    if (!added || line.empty()) return;
    added = message.add_segment(Hl7Segment::parse(line));
  });
  if (!added) return common::unexpected(std::move(added).error());
  return message;
}

common::Result<void> Hl7Message::add_segment(Hl7Segment segment) {
  if (segment.name() == "MSH") return fail(std::string(detail::kSecondHeader));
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
  // A last segment that encodes to nothing would leave its separator at the end of the text; a
  // parse trims such white space too.
  detail::trim_white_space_in_place(out);
  return out;
}

std::string Hl7Message::encode() const { return encode_with("\r"); }

std::string Hl7Message::sending_application() const { return header.field(3).encode(); }
std::string Hl7Message::sending_facility() const { return header.field(4).encode(); }
std::string Hl7Message::message_type() const { return detail::message_type_component(header, 0); }
std::string Hl7Message::trigger_event() const { return detail::message_type_component(header, 1); }
std::string Hl7Message::control_id() const { return header.field(10).encode(); }

Hl7Message Hl7Message::create_ack(std::optional<std::string> error_text) const {
  return build_ack_message(header, std::move(error_text));
}

Hl7Message Hl7Message::create_ack(std::optional<std::string> error_text, const common::Clock& clock,
                                  common::Random& random) const {
  return build_ack_message(header, std::move(error_text), clock, random);
}

}  // namespace zendra
