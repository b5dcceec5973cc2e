/*
 * Checks that the frame reader gives the same result however its input is split, and checks the
 * framing of outgoing text and the wording of UTF-8 errors. A table of streams goes through a
 * helper that plays the connection: it feeds the pieces in order until the reader completes or
 * fails, or the bytes run out. Each stream is read whole, with one cut at each offset, and byte by
 * byte, and has to end with the same status and text each time.
 */
#include "zendra/server/mllp.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zendra::server {
namespace {

struct Outcome {
  FrameStatus status;
  std::string text;  // the content when complete, else the error text
};

// Feeds `stream` in pieces cut at `cuts` and reports how the reader ended;
// a stream that runs out gives the end-of-stream error.
Outcome read_split(std::string_view stream, const std::vector<std::size_t>& cuts, std::size_t cap) {
  MllpFrameReader reader(cap);
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  // The stream's end closes the last piece: a cut at 3 in 10 bytes gives bytes 0 to 2 and 3 to 9,
  // and no cuts give the whole stream.
  ends.push_back(stream.size());
  for (auto to : ends) {
    auto piece = stream.substr(from, to - from);
    from = to;
    while (true) {
      auto step = reader.feed(piece);
      EXPECT_LE(step.consumed, piece.size());
      if (step.status == FrameStatus::Error) return {FrameStatus::Error, reader.error().text()};
      if (step.status == FrameStatus::Complete) {
        auto message = reader.take_message();
        // Invalid UTF-8 shows up only when the message is taken; reporting it as an Error lets
        // such a case share the table with the framing errors.
        if (!message) return {FrameStatus::Error, message.error().text()};
        return {FrameStatus::Complete, *message};
      }
      // A reader that wants more must have taken the whole piece, because the helper never feeds
      // leftover bytes again.
      EXPECT_EQ(step.consumed, piece.size());
      break;
    }
  }
  return {FrameStatus::NeedMore, reader.end_of_stream().text()};
}

struct Case {
  const char* name;
  std::string stream;
  FrameStatus status;
  std::string text;
  std::size_t cap = kMaxFrameContent;
};

// Bytes are listed one by one so that no hex escape runs into the character after it: in a single
// literal, \x1c followed by b would be read as one longer escape.
std::string s(std::initializer_list<char> bytes) { return std::string(bytes); }

TEST(MllpFrameReader, EveryCaseAtEverySplit) {
  // The sample holds a 0x0D with no 0x1C before it, which must stay content and not end the frame.
  const std::string msh = "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|42|P|2.5\rPID|1";
  const std::vector<Case> cases = {
      {"plain", mllp_frame(msh), FrameStatus::Complete, msh},
      {"junk before the start byte", "\r\nxx" + mllp_frame(msh), FrameStatus::Complete, msh},
      {"empty content", s({0x0B, 0x1C, 0x0D}), FrameStatus::Complete, ""},
      {"lone FS and VT are content",
       mllp_frame("a\x1c"
                  "b\x0b"
                  "c\x1c"),
       FrameStatus::Complete,
       "a\x1c"
       "b\x0b"
       "c\x1c"},
      {"second frame never read", mllp_frame("first") + mllp_frame("second"), FrameStatus::Complete, "first"},
      {"nothing sent", "", FrameStatus::NeedMore, "Connection closed before VT marker"},
      {"no start byte", "MSH|^~\\&|\r", FrameStatus::NeedMore, "Connection closed before VT marker"},
      {"no end markers", s({0x0B}) + "MSH|x\x1c", FrameStatus::NeedMore, "Connection closed before FS+CR markers"},
      {"invalid UTF-8",
       mllp_frame("ab\xff"
                  "cd"),
       FrameStatus::Error, "Invalid UTF-8 in MLLP message: invalid utf-8 sequence of 1 bytes from index 2"},
      {"content at the cap", mllp_frame("12345678"), FrameStatus::Complete, "12345678", 8},
      {"content at the cap ending in FS", mllp_frame("1234567\x1c"), FrameStatus::Complete, "1234567\x1c", 8},
      {"content over the cap", mllp_frame("123456789"), FrameStatus::Error, "MLLP frame larger than 8 bytes", 8},
      {"over the cap without an end", s({0x0B}) + "123456789", FrameStatus::Error, "MLLP frame larger than 8 bytes", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, cut once at every offset, and one byte at a time.
    std::vector<std::vector<std::size_t>> splits = {{}};
    // Cuts at 0 and at the full size add an empty piece. For the three bytes of an empty frame,
    // the cut at 2 parts 0x1C from its 0x0D.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) splits.push_back({cut});
    std::vector<std::size_t> every;
    // The helper adds the final end itself, so three bytes need only the cuts 1 and 2.
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) every.push_back(cut);
    splits.push_back(every);
    for (const auto& cuts : splits) {
      auto got = read_split(c.stream, cuts, c.cap);
      // An uncut read also prints 0 as its first cut; the count of cuts tells it from a cut at 0.
      ASSERT_EQ(got.status, c.status) << "cuts: " << cuts.size() << " first " << (cuts.empty() ? 0 : cuts[0]);
      ASSERT_EQ(got.text, c.text);
    }
  }
}

TEST(MllpFrameReader, StopsTakingBytesAtTheEndOfTheFrame) {
  MllpFrameReader reader;
  std::string stream = mllp_frame("abc") + "tail";
  auto step = reader.feed(stream);
  EXPECT_EQ(step.status, FrameStatus::Complete);
  // One start byte, three of content and two end markers make 6; the tail is left to the caller.
  EXPECT_EQ(step.consumed, 6u);
  EXPECT_EQ(reader.feed("more").consumed, 0u);
}

TEST(MllpFrame, WrapsTheText) {
  EXPECT_EQ(mllp_frame("MSH|x"), s({0x0B}) + "MSH|x" + s({0x1C, 0x0D}));
  EXPECT_EQ(mllp_frame("").size(), 3u);
}

// Positions are byte offsets from 0. The length spans the bytes that could still have begun a
// valid character, and is at least 1: E2 82 before a y gives 2, but E0 80 gives 1, as 80 cannot
// follow E0. Input that ends inside a so far valid sequence is reported as incomplete instead.
TEST(Utf8, DescribesTheFirstInvalidSequence) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"plain ascii", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 2"},        // overlong lead
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong 3-byte
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"x\xe2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"x\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 1"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(describe_invalid_utf8(bytes), expected) << bytes;
  }
}

}  // namespace
}  // namespace zendra::server
