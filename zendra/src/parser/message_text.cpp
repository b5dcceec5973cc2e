#include "zendra/parser/message_text.hpp"

#include <cstring>
#include <optional>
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
  if (!lines.rest) {
    // The header is the whole text but for white space around it: it keeps
    // the text's own buffer.
    detail::trim_white_space_in_place(text);
    message.header = HeaderText::parse(std::move(text), random);
    return message;
  }
  std::string line;
  line.reserve(lines.header.size() + HeaderText::kParseGrowth);
  line.append(lines.header);
  message.header = HeaderText::parse(std::move(line), random);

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
  const std::string& head = header.text();
  std::string out;
  out.reserve(head.size() + 1 + body.size());
  out += head;
  if (!body.empty()) {
    out += '\r';
    out += body;
  }
  detail::trim_white_space_in_place(out);
  return out;
}

std::string MessageText::encode() && {
  std::string text = std::exchange(body, std::string());
  std::string head = std::move(header).take_text();
  header = HeaderText();
  if (text.empty()) {
    detail::trim_white_space_in_place(head);
    return head;
  }
  const std::size_t total = head.size() + 1 + text.size();
  if (text.capacity() < total && head.capacity() >= total) {
    // A header larger than the room the lines' buffer has, in a buffer of
    // its own that has room for the lines: they are copied behind it.
    head += '\r';
    head += text;
    text = std::string();
    detail::trim_white_space_in_place(head);
    return head;
  }
  // Within the capacity, the insert moves the lines along by the header's
  // length and one more, and the header is copied in front; beyond it, the
  // string grows into a new buffer and copies both. The buffer a parse
  // leaves has the room its header line took, so only a header that grew
  // needs the new buffer.
  text.insert(0, head.size() + 1, '\r');
  head.copy(text.data(), head.size());
  detail::trim_white_space_in_place(text);
  return text;
}

std::string MessageText::sending_application() const { return std::string(header.field(3)); }
std::string MessageText::sending_facility() const { return std::string(header.field(4)); }
std::string MessageText::message_type() const { return std::string(header.component(9, 0)); }
std::string MessageText::trigger_event() const { return std::string(header.component(9, 1)); }
std::string MessageText::control_id() const { return std::string(header.field(10)); }

MessageText MessageText::create_ack() const { return create_ack(*common::system_clock(), *common::system_random()); }

MessageText MessageText::create_ack(const common::Clock& clock, common::Random& random) const {
  const std::string timestamp = hl7_timestamp(clock.now_utc());
  std::string msa = detail::ack_msa_line(header.field(10), std::nullopt);
  // The line is made in a buffer with room for the control id its parse
  // writes and for the MSA line, so that neither the parse nor the encoding
  // copies it again, however large the received fields it holds.
  const std::size_t size =
      detail::ack_header_line_size([this](std::size_t n) { return header.field(n).size(); }, timestamp);
  std::string line = detail::ack_header_line([this](std::string& out, std::size_t n) { out += header.field(n); },
                                             timestamp, size + HeaderText::kParseGrowth + 1 + msa.size());
  MessageText ack;
  // MSH-10 of the line is empty, so the header gets a new control id.
  ack.header = HeaderText::parse(std::move(line), random);
  ack.body = std::move(msa);
  return ack;
}

}  // namespace zendra
