/*
 * Compares the three escape forms with a table of expected texts, then checks that `escaped_size`
 * counts the bytes `append_escaped` really adds.
 */
#include "common/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

std::string escaped(std::string_view text, Escapes escapes) {
  // The "<" already in `out` proves that escaping appends and keeps what the string held.
  std::string out = "<";
  append_escaped(out, text, escapes);
  return out;
}

TEST(Escape, WritesEachFormAsItsTableSays) {
  struct Case {
    std::string input;
    const char* json;
    const char* debug;
    const char* log;
  };
  const Case cases[] = {
      {"plain text, é €", "<plain text, é €", "<plain text, é €", "<plain text, é €"},
      {"\"\\", "<\\\"\\\\", "<\\\"\\\\", "<\\\"\\\\"},
      {"\n\r\t", "<\\n\\r\\t", "<\\n\\r\\t", "<\\n\\r\\t"},
      {"\b\f", "<\\b\\f", "<\\u{8}\\u{c}", "<\\x08\\x0c"},
      {std::string("\0", 1), "<\\u0000", "<\\0", "<\\x00"},
      {"\x01\x1f", "<\\u0001\\u001f", "<\\u{1}\\u{1f}", "<\\x01\\x1f"},
      {"\x7f", "<\x7f", "<\\u{7f}", "<\x7f"},
      // A byte of no well-formed sequence: U+FFFD in JSON only, one per byte.
      {"a\xff\xc3(\xe2\x82", "<a\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd", "<a\xff\xc3(\xe2\x82",
       "<a\xff\xc3(\xe2\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.input, Escapes::Json), c.json) << c.input;
    EXPECT_EQ(escaped(c.input, Escapes::Debug), c.debug) << c.input;
    EXPECT_EQ(escaped(c.input, Escapes::LogValue), c.log) << c.input;
  }
}

TEST(Escape, SizeIsWhatIsAppended) {
  std::string every_byte;
  // In this ascending order no byte of 0x80 or more starts a well-formed sequence, so in JSON each
  // of those 128 bytes grows to the three bytes of U+FFFD.
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  for (const std::string& text : {std::string(), every_byte, std::string("MSH|^~\\&|A\rPID|1||\xc3\xa9\"x\"")}) {
    for (auto escapes : {Escapes::Json, Escapes::Debug, Escapes::LogValue}) {
      std::string out;
      append_escaped(out, text, escapes);
      EXPECT_EQ(escaped_size(text, escapes), out.size());
    }
  }
}

}  // namespace
}  // namespace common
