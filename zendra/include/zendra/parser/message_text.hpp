// A message on the broker's path: its header kept as text with the places
// of its first fields (`HeaderText`), and the lines after the header as one
// text.
//
// This is the form in which every message travels from the MLLP intake and
// the folder intake to the queue, and from the queue to the workers and the
// webhook: the intake logs the header's values and acknowledges from the
// header, the queue stores `encode()`, a worker rewrites the header with the
// MSH overrides and a sink writes the header's encoding and `body` into its
// request. No part of a message is read into a tree of fields, the header
// included, so a message costs a small multiple of its size, however many
// segments, fields and separators it holds. `MessageText::parse` keeps the
// lines in the buffer of the text it is given and `encode() &&` makes the
// record's text in that same buffer: on its way to the record a large
// message is moved twice inside its one buffer (its lines to the front at
// the parse, then back behind the header at the encoding), and copied into
// a second buffer only when the header's encoding outgrows the room the
// received header line left (see `encode() &&`). A message that is only its
// header keeps it in the buffer of the text it was given, when that has the
// room the parse may add (`HeaderText::kParseGrowth`), as a file's text
// always has and a frame's buffer has unless the frame all but fills it.
//
// `parse` accepts and refuses exactly what `Hl7Message::parse` does, with
// the same errors, its header reads every field as the tree's does, and
// `encode()` gives the text that `Hl7Message::encode` gives for the same
// input (the lines are kept as they are, and the segment encoder of a tree
// gives each line back unchanged). Its acknowledgement is the text that
// `Hl7Message::create_ack` encodes to.
//
// A plain value owned by one task at a time.
#pragma once

#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "zendra/parser/header_text.hpp"
#include "zendra/parser/message.hpp"

namespace zendra {

struct MessageText {
  // The first line; element n is MSH-n.
  HeaderText header;
  // The lines after the header, joined by CR, without the empty ones and
  // without white space after the last; none of them is named "MSH". Empty
  // when the header is the only line.
  std::string body;

  // Reads `text` as `Hl7Message::parse` does (the same checks and errors in
  // the same order; the random source makes the control id of a header that
  // has none) and moves the lines after the header to the front of the
  // text's own buffer, which becomes `body`.
  static common::Result<MessageText> parse(std::string text);
  static common::Result<MessageText> parse(std::string text, common::Random& random);

  // The header's encoding, then CR and `body` when there is one, without
  // leading or trailing white space.
  std::string encode() const&;
  // The same text, made in `body`'s own buffer; `body` and `header` are
  // left empty. The lines are moved along inside the buffer by the header's
  // length and one more for the CR, and the header's encoding is written in
  // front of them: one move of the lines, no second buffer of the message's
  // size. That holds while the buffer's capacity has room for the header's
  // encoding, as the buffer a parse leaves has whenever the header's
  // encoding is no longer than the header line it was parsed from (plus the
  // empty lines and white space the parse dropped). A longer header (a
  // control id the parse made, overrides that lengthened it) takes the
  // lines behind it in its own buffer when that has the room (as an
  // acknowledgement's has), or else makes the string grow: the lines are
  // then copied once into a new buffer, and the old one is let go. A
  // message without lines is its header's own buffer.
  std::string encode() &&;

  std::string sending_application() const;  // MSH-3
  std::string sending_facility() const;     // MSH-4
  std::string message_type() const;         // MSH-9, first repetition, component 1
  std::string trigger_event() const;        // MSH-9, first repetition, component 2
  std::string control_id() const;           // MSH-10

  // The "AA" acknowledgement of this message (see build_ack_message), whose
  // `encode()` is the text `Hl7Message::create_ack` encodes to: its header
  // and its MSA line (`body`). It takes the current time and a new control
  // id from the given clock and random source (the system ones by default).
  MessageText create_ack() const;
  MessageText create_ack(const common::Clock& clock, common::Random& random) const;

  bool operator==(const MessageText&) const = default;
};

}  // namespace zendra
