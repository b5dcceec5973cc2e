/*
 * Tests the text form of generated UUIDs and the spellings the parser takes or refuses. The fixed
 * seed makes each run check the same 1000 values.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace common {
namespace {

TEST(Uuid, V4TextForm) {
  SeededRandom rng(1);
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid u = Uuid::v4(rng);
    std::string s = u.to_string();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[8], '-');
    EXPECT_EQ(s[13], '-');
    EXPECT_EQ(s[14], '4');
    // Character 19 is the high half of byte 8, whose top bits are 10, leaving only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    for (char c : s) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    EXPECT_EQ(Uuid::parse(s), u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, ParseForms) {
  // Accepted spellings must all print as this. The refused one with a trailing hyphen has the
  // right length, 36, and four hyphens, but a digit at position 8.
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5bd9cb-469f-a165-70867728950e-", false},
      {"", false},
      {"not-a-uuid", false},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.text);
    EXPECT_EQ(u.has_value(), c.ok) << c.text;
    if (u) {
      EXPECT_EQ(u->to_string(), canonical) << c.text;
    }
  }
}

}  // namespace
}  // namespace common
