// Test support shared by the randomised round-trip test and the fuzz target.
#pragma once

#include <string>
#include <string_view>

#include "common/random.hpp"
#include "zendra/parser/message.hpp"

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

}  // namespace zendra::testing
