#include "zendra/parser/message_text.hpp"

#include <cstring>
#include <utility>

#include "lines.hpp"
#include "split.hpp"
#include "zendra/parser/ack.hpp"

namespace zendra {

common::Result<MessageText> MessageText::parse(std::string text) {
  return parse(std::move(text), *common::system_random());
}

common::Result<MessageText> MessageText::parse(std::string text, common::Random& random) {
  ZENDRA_TRY_ASSIGN(auto lines, detail::message_lines(text));
  MessageText message;
  message.header = Hl7Segment::parse_header(lines.header, random);
  if (!lines.rest) return message;

  // The lines after the header move to the front of the text's own buffer,
  // joined by CR, without the empty ones. Each line lands at or before the
  // place it is read from and ends before the CR that follows it, so what
  // the split has still to read is never written over.
  char* data = text.data();
  std::size_t written = 0;
  bool second_header = false;
  detail::split(*lines.rest, '\r', [&](std::string_view line) {
    if (second_header || line.empty()) return;
    if (detail::names_header(line)) {
      second_header = true;
      return;
    }
    if (written != 0) data[written++] = '\r';
    if (line.data() != data + written) std::memmove(data + written, line.data(), line.size());
    written += line.size();
  });
  if (second_header) return common::unexpected(common::Error{std::string(detail::kSecondHeader)});
  // Only empty lines followed the header: the buffer is let go.
  if (written == 0) return message;
  text.resize(written);
  message.body = std::move(text);
  return message;
}

std::string MessageText::encode() const& {
  std::string out;
  out.reserve(header.encoded_size() + 1 + body.size());
  header.encode_to(out);
  if (!body.empty()) {
    out += '\r';
    out += body;
  }
  detail::trim_white_space_in_place(out);
  return out;
}

std::string MessageText::encode() && {
  std::string text = std::move(body);
  body = std::string();
  std::string head = header.encode();
  if (!text.empty()) head += '\r';
  // Within the capacity, the insert moves the lines along by the header's
  // length and copies the header in front; beyond it, the string grows into
  // a new buffer and copies both. The buffer a parse leaves has the room
  // its header line took, so only a header that grew needs the new buffer.
  text.insert(0, head);
  detail::trim_white_space_in_place(text);
  return text;
}

std::string MessageText::sending_application() const { return header.field(3).encode(); }
std::string MessageText::sending_facility() const { return header.field(4).encode(); }
std::string MessageText::message_type() const { return detail::message_type_component(header, 0); }
std::string MessageText::trigger_event() const { return detail::message_type_component(header, 1); }
std::string MessageText::control_id() const { return header.field(10).encode(); }

Hl7Message MessageText::create_ack() const { return build_ack_message(header, std::nullopt); }

}  // namespace zendra
