/*
 * Generates parser input, random and hand-picked, and puts each text through two checks: that the
 * tree survives encoding and parsing again, and that the broker's own form agrees with the tree.
 * Both checks return an empty text for success, also when both parsers refuse the input alike, so
 * the random test counts accepted texts separately. A fixed seed makes a failing input come up
 * again on the next run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "roundtrip_check.hpp"

namespace zendra {
namespace {

std::size_t rounds() {
  const char* full = std::getenv("ZENDRA_FULL");
  return full && std::string(full) == "1" ? 300000 : 4000;
}

// Texts made mostly of the characters that matter to the parser: the
// separators, white space of one and several bytes, and a few letters.
std::string random_text(common::Random& random) {
  static const std::vector<std::string> kPieces = {
      "|",      "|",      "|",   "^",    "~",   "&", "\\", "\r", "\r",     "\n",    " ",      "\t",          "\u00a0",
      "\u3000", "\u2028", "MSH", "MSH|", "PID", "A", "b",  "0",  "\u00e9", "^~\\&", "^~\\&#", "\xef\xbb\xbf"};
  std::string text;
  // Three texts in four begin with a header, half of those a bare MSH, as random pieces alone
  // would rarely parse.
  if (random.below(4) != 0) text = random.below(2) ? "MSH|^~\\&|" : "MSH";
  std::size_t length = random.below(40);
  for (std::size_t i = 0; i < length; ++i) text += kPieces[random.below(kPieces.size())];
  if (random.below(8) == 0) text.insert(0, kPieces[random.below(kPieces.size())]);
  return text;
}

TEST(Hl7RoundTripTest, EncodedTextParsesToTheSameTreeAndText) {
  common::SeededRandom random(20240601);
  std::size_t parsed = 0;
  for (std::size_t i = 0; i < rounds(); ++i) {
    std::string text = random_text(random);
    std::string failure = testing::roundtrip_failure(text);
    ASSERT_EQ(failure, "") << "input: " << ::testing::PrintToString(text);
    ASSERT_EQ(testing::message_text_failure(text), "") << "input: " << ::testing::PrintToString(text);
    if (Hl7Message::parse(text).has_value()) ++parsed;
  }
  // The generator must reach the parser's success paths, not only errors.
  EXPECT_GT(parsed, rounds() / 4);
}

TEST(Hl7RoundTripTest, HandPickedHeaders) {
  // "MSH||" has no encoding characters, so the header gets the standard ones and one empty field
  // after them.
  for (const char* text : {"MSH", "MSH|", "MSH||", "MSH|||", "MSH||||", "MSH|^~\\&", "MSH|^~\\&|", "MSH|^~\\&#|A",
                           "MSH|~|A|B", "MSH|&&|A\r|", "MSH|\r\r\r", "MSH|^~\\&|A\r\n", "MSH| |\u00a0x"}) {
    EXPECT_EQ(testing::roundtrip_failure(text), "") << ::testing::PrintToString(std::string(text));
    EXPECT_EQ(testing::message_text_failure(text), "") << ::testing::PrintToString(std::string(text));
  }
}

}  // namespace
}  // namespace zendra
