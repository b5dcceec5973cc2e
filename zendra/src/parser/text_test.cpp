#include "zendra/parser/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zendra {
namespace {

TEST(TextTest, TrimsExactlyTheUnicodeWhiteSpaceCodePoints) {
  // The 25 White_Space code points, as UTF-8.
  const char* white[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
                         "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                         "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const char* w : white) {
    std::string text = std::string(w) + w + "a" + w + "b" + w;
    EXPECT_EQ(trim_white_space(text), std::string("a") + w + "b") << static_cast<int>(w[0]);
  }
  // Look-alikes that are not White_Space (zero-width space, Mongolian vowel
  // separator, BOM, word joiner, a lone lead byte, a cut sequence) stay.
  for (const char* kept : {"\u200b", "\u180e", "\ufeff", "\u2060", "\xc2", "\xe3\x80", "\x1c"}) {
    std::string text = std::string(kept) + "a" + kept;
    EXPECT_EQ(trim_white_space(text), text);
  }
  EXPECT_EQ(trim_white_space(" \u3000\r\n"), "");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(TextTest, ValidatesUtf8) {
  for (const char* good : {"", "plain", "\u00e9", "\u20ac", "\U0001f600", "\ud7ff", "\ue000", "\U0010ffff"})
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  const char* bad[] = {
      "\x80",              // stray continuation
      "\xc3",              // cut short
      "\xc0\xaf",          // overlong
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // no such lead byte
      "a\xe2\x82",         // cut at the end
      "\xe2\x28\xa1",      // bad continuation
  };
  for (const char* b : bad) EXPECT_FALSE(is_valid_utf8(b)) << static_cast<int>(static_cast<unsigned char>(b[0]));
}

TEST(Utf8Repair, ReplacesOrEscapesOnlyTheBytesThatAreNotUtf8) {
  struct Case {
    std::string input, replaced, escaped;
  };
  const std::vector<Case> cases = {
      {"caf\xc3\xa9 ok", "caf\xc3\xa9 ok", "caf\xc3\xa9 ok"},
      {"a\\b", "a\\b", "a\\b"},  // well-formed text is never rewritten
      {"/in/\xff.hl7", "/in/\xef\xbf\xbd.hl7", "/in/\\xFF.hl7"},
      {"\\\xc3", "\\\xef\xbf\xbd", "\\\\\\xC3"},
      {"x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd", "x\\xE2\\x82"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\\xED\\xA0\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_invalid_utf8(c.input), c.replaced) << c.input;
    EXPECT_EQ(escape_invalid_utf8(c.input), c.escaped) << c.input;
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.input)));
    EXPECT_TRUE(is_valid_utf8(escape_invalid_utf8(c.input)));
  }
}

}  // namespace
}  // namespace zendra
