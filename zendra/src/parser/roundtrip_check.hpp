// Test support shared by the randomised round-trip test and the fuzz target.
// The tree (`Hl7Message`) is the oracle of the broker's own form of a
// message (`MessageText`, its header a `HeaderText`).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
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

// The empty text when `header` reads as the tree `tree` does: the same
// encoding, every element's text and the components of the first
// repetition of MSH-3 to MSH-12. Otherwise what differs.
inline std::string header_text_failure(const HeaderText& header, const Hl7Segment& tree) {
  if (header.text() != tree.encode()) return "the header's text is not the tree's encoding";
  for (std::size_t n = 0; n <= tree.fields.size(); ++n) {
    if (header.field(n) != tree.field(n).encode()) return "header element " + std::to_string(n) + " differs";
  }
  for (std::size_t n = 3; n <= 12; ++n) {
    for (std::size_t c = 0; c < 3; ++c) {
      const Hl7Component* component = tree.field(n).component_at(0, c);
      if (header.component(n, c) != (component ? component->encode() : std::string()))
        return "component " + std::to_string(c) + " of header element " + std::to_string(n) + " differs";
    }
  }
  return {};
}

// The empty text when `MessageText::parse` agrees with `Hl7Message::parse`
// on `text` (both refuse it with the same error, or both read the same
// header, the message text's encodings equal the tree's, its accessors read
// the same values, its acknowledgement is the tree's and the writes the MSH
// overrides make give the same header). Otherwise what differs.
inline std::string message_text_failure(std::string_view text) {
  common::SeededRandom tree_random(11);
  common::SeededRandom text_random(11);
  auto tree = Hl7Message::parse(text, tree_random);
  auto message = MessageText::parse(std::string(text), text_random);
  if (tree.has_value() != message.has_value()) return "one parse refuses what the other reads";
  if (!tree) return tree.error().text() == message.error().text() ? "" : "the parses refuse with other errors";
  if (auto failure = header_text_failure(message->header, tree->header); !failure.empty()) return failure;
  const std::string encoded = tree->encode();
  if (message->encode() != encoded) return "the message text encodes to another text";
  if (message->control_id() != tree->control_id() || message->message_type() != tree->message_type() ||
      message->trigger_event() != tree->trigger_event() ||
      message->sending_application() != tree->sending_application() ||
      message->sending_facility() != tree->sending_facility())
    return "the header values differ";

  const common::ManualClock clock(common::UtcTime{} + std::chrono::hours(24 * 365 * 54));
  common::SeededRandom tree_ack_random(13);
  common::SeededRandom text_ack_random(13);
  if (message->create_ack(clock, text_ack_random).encode() !=
      tree->create_ack(std::nullopt, clock, tree_ack_random).encode())
    return "the acknowledgements differ";

  // The writes the MSH overrides make, each field once, values with
  // separators among them, and one far beyond the end.
  HeaderText written = message->header;
  Hl7Segment tree_written = tree->header;
  const std::pair<std::size_t, std::string_view> writes[] = {{3, "X^Y"}, {4, ""},         {5, "R&S"}, {6, "~"},
                                                             {11, "P"},  {7, "20240101"}, {10, "ID"}, {20, "far|on"}};
  for (const auto& [field, value] : writes) {
    written.set_field(value, field);
    tree_written.set_field_str(value, field);
    if (written.text() != tree_written.encode()) return "writing header field " + std::to_string(field) + " differs";
  }
  if (auto failure = header_text_failure(written, Hl7Segment::parse_header(written.text())); !failure.empty())
    return "after the writes, " + failure;

  if (std::move(*message).encode() != encoded) return "the message text's own buffer encodes to another text";
  return {};
}

}  // namespace zendra::testing
