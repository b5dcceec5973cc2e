/*
 * Checks which strings parse as semantic versions, how parsed versions are ordered, and when an
 * offered version counts as newer than the running one. The ordering test works on parsed values,
 * while the last test passes raw strings and so also covers input that does not parse. The tests
 * share no state and can run in any order.
 */
#include "context/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using context::compare_precedence;
using context::parse_semantic_version;

// The largest accepted number is 18446744073709551615, or 2^64 - 1; one more must be refused, not
// wrapped to 0. Leading zeros are refused in a numeric pre-release part ("1.2.3-01") but allowed
// in build metadata ("1.0.0+001").
TEST(SemanticVersion, ParsesOnlyStrictVersions) {
  for (const char* good : {"0.1.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+001",
                           "18446744073709551615.0.0", "1.0.0-a-b--c"}) {
    const auto v = parse_semantic_version(good);
    ASSERT_TRUE(v.has_value()) << good;
    EXPECT_EQ(v->to_string(), good);
  }
  for (const char* bad : {"",          "1",          "1.2",       "1.2.3.4", "v1.2.3", " 1.2.3",
                          "1.2.3 ",    "01.2.3",     "1.02.3",    "1.2.03",  "1.2.3-", "1.2.3+",
                          "1.2.3-01",  "1.2.3-a..b", "1.2.3-a_b", "-1.2.3",  "1.-2.3", "18446744073709551616.0.0",
                          "1.2.3+a+b", "a.b.c",      "1..3"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << '"' << bad << '"';
  }
  // Parts are split at the dots and kept as text, even the numeric "1".
  const auto v = parse_semantic_version("1.0.0-rc.1+build.5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "5"}));
}

TEST(SemanticVersion, PrecedenceOrder) {
  const std::vector<std::string> ascending = {
      "0.1.0",      "0.1.1",        "0.2.0",         "0.10.0",     "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",       "2.0.0",         "10.0.0",
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const auto a = parse_semantic_version(ascending[i]);
      const auto b = parse_semantic_version(ascending[j]);
      ASSERT_TRUE(a && b);
      // The list positions give the expected answer for each pair in both directions and for a
      // version with itself. "0.2.0" at 2 and "0.10.0" at 3 must compare as less, which a
      // comparison as text would get wrong.
      EXPECT_EQ(compare_precedence(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  EXPECT_EQ(compare_precedence(*parse_semantic_version("1.0.0+a"), *parse_semantic_version("1.0.0+b")),
            std::strong_ordering::equal);
}

// The update check's rule: only a strictly newer version is an update.
TEST(SemanticVersion, OnlyAStrictlyNewerVersionIsNewer) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  // A string that does not parse, on either side, gives false and no error: "v0.2.0" is not an
  // update, and nothing is newer than "banana".
  const Case cases[] = {
      {"0.1.1", "0.1.0", true},
      {"0.2.0", "0.1.9", true},
      {"1.0.0", "0.99.99", true},
      {"0.1.0", "0.1.0", false},
      {"0.0.9", "0.1.0", false},
      {"0.1.0-rc.1", "0.1.0", false},
      {"0.1.0", "0.1.0-rc.1", true},
      {"1.0.0-alpha.10", "1.0.0-alpha.9", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", false},
      {"1.0.0-beta", "1.0.0-alpha.beta", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"0.1.0+build.7", "0.1.0", false},
      {"10.0.0", "9.0.0", true},
      {"v0.2.0", "0.1.0", false},
      {"0.2", "0.1.0", false},
      {"01.2.3", "0.1.0", false},
      {"0.2.0-", "0.1.0", false},
      {"0.2.0-01", "0.1.0", false},
      {"", "0.1.0", false},
      {"banana", "0.1.0", false},
      {"0.2.0.1", "0.1.0", false},
      {"99999999999999999999.0.0", "0.1.0", false},
      {"0.2.0", "banana", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(context::is_strictly_newer(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
}

}  // namespace
