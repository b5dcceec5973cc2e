// Test support shared by the randomised round-trip test and the fuzz target.
#pragma once

#include <string>
#include <string_view>

#include "common/random.hpp"
#include "zendra/parser/message.hpp"
#include "zendra/parser/message_text.hpp"

namespace zendra::testing {

// The empty text when `text` does not parse, or when it does and its
// encoding parses again to an equal tree that re-encodes to the same text,
// and its acknowledgement does the same. Otherwise what went wrong.
inline std::string roundtrip_failure(std::string_view text) {
  common::SeededRandom random(7);
  auto first = Hl7Message::parse(text, random);
  if (!first) return {};
  std::string once = first->encode();
  auto second = Hl7Message::parse(once, random);
  if (!second) return "the encoded text does not parse: " + second.error().text();
  if (!(*second == *first)) return "parsing the encoded text gives another tree";
  if (second->encode() != once) return "re-encoding gives another text";
  (void)first->message_type();
  (void)first->trigger_event();

  Hl7Message ack = first->create_ack(std::nullopt);
  auto ack_again = Hl7Message::parse(ack.encode(), random);
  if (!ack_again) return "the acknowledgement does not parse: " + ack_again.error().text();
  if (!(*ack_again == ack)) return "the acknowledgement does not parse back to itself";
  return {};
}

// The empty text when `MessageText::parse` agrees with `Hl7Message::parse`
// on `text` (both refuse it with the same error, or both read the same
// header, the message text's encodings equal the tree's and its accessors
// read the same values). Otherwise what differs.
inline std::string message_text_failure(std::string_view text) {
  common::SeededRandom tree_random(11);
  common::SeededRandom text_random(11);
  auto tree = Hl7Message::parse(text, tree_random);
  auto message = MessageText::parse(std::string(text), text_random);
  if (tree.has_value() != message.has_value()) return "one parse refuses what the other reads";
  if (!tree) return tree.error().text() == message.error().text() ? "" : "the parses refuse with other errors";
  if (!(message->header == tree->header)) return "the headers differ";
  const std::string encoded = tree->encode();
  if (message->encode() != encoded) return "the message text encodes to another text";
  if (message->control_id() != tree->control_id() || message->message_type() != tree->message_type() ||
      message->trigger_event() != tree->trigger_event() ||
      message->sending_application() != tree->sending_application() ||
      message->sending_facility() != tree->sending_facility())
    return "the header values differ";
  if (std::move(*message).encode() != encoded) return "the message text's own buffer encodes to another text";
  return {};
}

}  // namespace zendra::testing
