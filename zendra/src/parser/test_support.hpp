// Helpers shared by the parser's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/random.hpp"
#include "common/uuid.hpp"
#include "zendra/parser/message.hpp"

namespace zendra::testing {

// The UUID that a parse with SeededRandom(seed) writes into an empty MSH-10.
inline std::string uuid_for(std::uint64_t seed) {
  common::SeededRandom random(seed);
  return common::Uuid::v4(random).to_string();
}

// Parses `text` with SeededRandom(seed); a failure fails the test.
inline Hl7Message parse_ok(std::string_view text, std::uint64_t seed = 1) {
  common::SeededRandom random(seed);
  auto parsed = Hl7Message::parse(text, random);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().text());
  return parsed ? std::move(parsed).value() : Hl7Message{};
}

}  // namespace zendra::testing
