/*
 * Tests UTF-8 checking, decoding and repair, and the quoting of debug text. A table of hand-picked
 * cases pins the position and length of the first error, while a second validator, written from
 * the code point rules instead of byte ranges, is compared with the real one over a large set of
 * short sequences. That comparison also encodes each decoded value again and expects the same
 * bytes back.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/debug_text.hpp"

namespace common {
namespace {

// The error holds the offset of the bad sequence and its ill-formed byte count, 0 if the text ends
// too soon; nullopt means valid.
struct ValidityCase {
  std::string name;
  std::string text;
  std::optional<Utf8Error> error;
};

std::vector<ValidityCase> validity_cases() {
  // 17 letters make two eight-byte words and one more byte, so both loops of the ASCII skip run.
  // The two-byte sequence after them puts the error at 19.
  const std::string ascii17 = "abcdefghijklmnopq";
  return {
      {"empty", "", std::nullopt},
      {"ascii", "MSH|^~\\&|", std::nullopt},
      {"two_byte", "h\xC3\xA9llo", std::nullopt},
      {"three_byte", "\xE2\x82\xAC", std::nullopt},
      {"four_byte", "\xF0\x9D\x84\x9E", std::nullopt},
      {"last_before_surrogates", "\xED\x9F\xBF", std::nullopt},
      {"first_after_surrogates", "\xEE\x80\x80", std::nullopt},
      {"highest_scalar", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"stray_continuation", "\x80", Utf8Error{0, 1}},
      {"never_a_lead", "ab\xFF", Utf8Error{2, 1}},
      {"overlong_two_byte", "\xC0\x80", Utf8Error{0, 1}},
      {"overlong_two_byte_high", "\xC1\xBF", Utf8Error{0, 1}},
      {"overlong_three_byte", "\xE0\x80\x80", Utf8Error{0, 1}},
      {"overlong_four_byte", "\xF0\x8F\xBF\xBF", Utf8Error{0, 1}},
      {"surrogate", "\xED\xA0\x80", Utf8Error{0, 1}},
      {"above_max", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
      {"lead_above_f4", "\xF5\x80\x80\x80", Utf8Error{0, 1}},
      {"bad_second_byte", "\xC3(", Utf8Error{0, 1}},
      {"bad_third_byte", "\xE2\x82(", Utf8Error{0, 2}},
      {"bad_fourth_byte", "\xF0\x9D\x84(", Utf8Error{0, 3}},
      {"truncated_at_end", "a\xE2\x82", Utf8Error{1, 0}},
      {"lone_lead_at_end", "\xF0", Utf8Error{0, 0}},
      {"truncated_four_byte", "\xF0\x9D\x84", Utf8Error{0, 0}},
      // Past the eight-at-a-time ASCII run, and after a valid sequence.
      {"after_ascii_run", ascii17 + "\xC3\xA9" + "\xED\xBF\xBF", Utf8Error{19, 1}},
      {"only_first_error_counts", "\xE2\x82\xAC\x80\xFF", Utf8Error{3, 1}},
  };
}

TEST(Utf8, ValidationNamesTheFirstIllFormedSequence) {
  for (const auto& c : validity_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_invalid_utf8(c.text), c.error);
    EXPECT_EQ(is_valid_utf8(c.text), !c.error.has_value());
    // The same bytes again through the span overload, which must agree with the string_view one.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
    EXPECT_EQ(is_valid_utf8(bytes), !c.error.has_value());
  }
}

// The definition by code point: decode the bits of each sequence, then
// refuse overlong forms, surrogates and values above U+10FFFF. The length
// of the valid sequence at `i`, or 0.
std::size_t sequence_by_code_point(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  // Looks only at the lead's bit pattern, so C0 or F5 still gets a length here and is refused
  // later by its value.
  std::size_t len = lead < 0x80             ? 1
                    : (lead & 0xE0) == 0xC0 ? 2
                    : (lead & 0xF0) == 0xE0 ? 3
                    : (lead & 0xF8) == 0xF0 ? 4
                                            : 0;
  // Also keeps the loop below from reading past the end of the string.
  if (len == 0 || i + len > s.size()) return 0;
  char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest value that needs each length, indexed by len. C0 80 decodes to 0, below kMin[2] =
  // 0x80, so it is overlong. Index 0 is never used, as a len of 0 has already returned.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  return cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) ? len : 0;
}

bool valid_by_code_point(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence_by_code_point(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

TEST(Utf8, AgreesWithTheCodePointDefinitionOnEveryShortSequence) {
  std::string s;
  // Counted and checked once at the end, since about 700,000 sequences are tried and a broken rule
  // could fail thousands of them.
  std::size_t mismatches = 0;
  auto check = [&] {
    if (is_valid_utf8(s) != valid_by_code_point(s)) ++mismatches;
    const std::size_t first = sequence_by_code_point(s, 0);
    if (utf8_sequence_length(s, 0) != first) ++mismatches;
    std::size_t pos = 0;
    const auto cp = decode_utf8(s, pos);
    // A failed decode must leave pos at 0, which is also the value of first in that case.
    if (cp.has_value() != (first != 0) || pos != first) ++mismatches;
    if (cp) {
      std::string again;
      append_utf8(again, *cp);
      // Compares with the first sequence only, because s may have more bytes after it.
      if (again != s.substr(0, first)) ++mismatches;
    }
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      s = {static_cast<char>(a), static_cast<char>(b)};
      check();
      // Below E0 a sequence has at most two bytes, and above F4 no lead is valid, so a third byte
      // would add nothing.
      if (a < 0xE0 || a > 0xF4) continue;
      // Runs past both ends of the continuation range 80 to BF, so wrong third bytes are tried on
      // either side.
      for (int c = 0x70; c < 0xD0; ++c) {
        s = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        check();
        if (a < 0xF0) continue;
        // The fourth byte is fixed at the highest continuation, which makes F4 8F BF BF, U+10FFFF,
        // one of the cases.
        s += '\xBF';
        check();
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(Utf8, DecodingLeavesThePositionOnAnIllFormedSequence) {
  const std::string text = "\xC3\xA9\xE2\x82";
  std::size_t pos = 0;
  EXPECT_EQ(decode_utf8(text, pos), U'\u00E9');
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(decode_utf8(text, pos), std::nullopt);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(utf8_sequence_length(text, 0), 2u);
  // Offset 1 is a continuation byte and offset 2 a sequence cut short; both give 0, so this
  // function doesn't tell them apart.
  EXPECT_EQ(utf8_sequence_length(text, 1), 0u);
  EXPECT_EQ(utf8_sequence_length(text, 2), 0u);
}

TEST(Utf8, ReplacingAndEscapingRewriteOnlyIllFormedBytes) {
  struct Case {
    std::string text, replaced, escaped;
  };
  // Some literals are split after \xFF because a following b would be read as one more hex digit
  // of the escape.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"a\\b \xE2\x82\xAC", "a\\b \xE2\x82\xAC", "a\\b \xE2\x82\xAC"},  // valid: backslash kept single
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "a\\xFF"
       "b"},
      {"\\\x80", "\\\xEF\xBF\xBD", "\\\\\\x80"},
      // Each byte of a truncated sequence on its own.
      {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD", "x\\xE2\\x82"},
      {"\xED\xA0\x80\xC3\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9", "\\xED\\xA0\\x80\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // The escaped form keeps the failure message valid UTF-8 even when the case's text isn't.
    SCOPED_TRACE(escape_invalid_utf8(c.text));
    EXPECT_EQ(replace_invalid_utf8(c.text), c.replaced);
    EXPECT_EQ(escape_invalid_utf8(c.text), c.escaped);
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.text)));
  }
}

TEST(DebugText, QuotesOnOneLine) {
  // The case with a NUL passes its length, 4, as the string would otherwise end at its first byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain \xC3\xA9", "\"plain \xC3\xA9\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {std::string("\0\x01\x1F\x7F", 4), "\"\\0\\u{1}\\u{1f}\\u{7f}\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted) << quoted;
}

}  // namespace
}  // namespace common
