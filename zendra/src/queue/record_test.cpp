/*
 * Checks a queue record's binary form, JSON form and time text against expected values written out
 * by hand, then checks that the encoders and decoders agree with each other. Two builders supply
 * most records: one fills all fields, the other leaves the optional ones absent. The byte offsets
 * used in the damage tests follow from the second one's layout. Seeded random records extend the
 * round trip to the in-place writer and to restating a record over its stored bytes. The closing
 * test covers texts that are not UTF-8, where what is read back differs from what was given.
 */
#include "zendra/queue/record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/random.hpp"

namespace zendra {
namespace {

using namespace std::chrono;
using Bytes = std::vector<std::uint8_t>;

// 2024-01-02T03:04:05 on a whole second, so it formats without a fraction; the tests add
// milliseconds, microseconds or nanoseconds to get the longer forms.
const common::UtcTime kBase = sys_days{2024y / January / 2} + 3h + 4min + 5s;

// A value written out by hand: hex chunks ("10 00") and text chunks.
struct Chunk {
  bool hex;
  std::string data;
};
Chunk hex(std::string data) { return {true, std::move(data)}; }
Chunk text(std::string data) { return {false, std::move(data)}; }

// Joins the chunks into one byte string. A hex chunk is read in steps of three, two digits and one
// separator: "10 00" gives 0x10 at i = 0 and 0x00 at i = 3, then i = 6 ends the loop. Exactly one
// space must stand between pairs, or the later ones are read out of step.
Bytes bytes_of(std::initializer_list<Chunk> chunks) {
  Bytes out;
  for (const Chunk& c : chunks) {
    if (!c.hex) {
      out.insert(out.end(), c.data.begin(), c.data.end());
      continue;
    }
    for (std::size_t i = 0; i < c.data.size(); i += 3)
      out.push_back(static_cast<std::uint8_t>(std::stoul(c.data.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Both optionals are present, and the three times need three different fraction lengths:
// milliseconds, none and microseconds. The content holds a backslash and a carriage return, so its
// JSON text is longer than its 16 bytes.
QueuedMessage golden_record() {
  QueuedMessage r;
  r.id = *common::Uuid::parse("123e4567-e89b-42d3-a456-426614174000");
  r.content = "MSH|^~\\&|A\rPID|1";
  r.state = MessageState::Retrying;
  r.attempts = 3;
  r.max_attempts = 10;
  r.next_retry = kBase + 500ms;
  r.priority = MessagePriority::High;
  r.source = {SourceType::Tcp, "127.0.0.1:5000"};
  r.created_at = kBase;
  r.updated_at = kBase + 123456us;
  r.last_error = "HTTP 500";
  return r;
}

// Content, state, attempts, priority and both optionals keep their defaults, which the tests
// expect to be empty, Pending, 0, Normal and absent. A change to those defaults, or to the length
// of the details text, moves the expected bytes and offsets below.
QueuedMessage fresh_record() {
  QueuedMessage r;
  r.id = *common::Uuid::parse("00112233-4455-4677-8899-aabbccddeeff");
  r.max_attempts = 10;
  r.source = {SourceType::File, "file:/in/a.hl7"};
  r.created_at = kBase;
  r.updated_at = kBase;
  return r;
}

// A round trip alone would still pass if writer and reader changed together, and values stored
// earlier would then become unreadable. The hand-written bytes catch that. Each length prefix
// counts its text: 0x18 is the 24 characters of the time with milliseconds, 0x1b the 27 of the one
// with microseconds.
TEST(QueuedMessageTest, StoredFormIsPinnedByteForByte) {
  const Bytes expected = bytes_of({
      hex("10 00 00 00 00 00 00 00"),                          // id length 16
      hex("12 3e 45 67 e8 9b 42 d3 a4 56 42 66 14 17 40 00"),  // id in text order
      hex("10 00 00 00 00 00 00 00"),
      text("MSH|^~\\&|A\rPID|1"),
      hex("02 00 00 00"),  // Retrying
      hex("03 00 00 00"),  // attempts
      hex("0a 00 00 00"),  // max_attempts
      hex("01"),
      hex("18 00 00 00 00 00 00 00"),
      text("2024-01-02T03:04:05.500Z"),
      hex("02 00 00 00"),  // High
      hex("00 00 00 00"),  // Tcp
      hex("0e 00 00 00 00 00 00 00"),
      text("127.0.0.1:5000"),
      hex("14 00 00 00 00 00 00 00"),
      text("2024-01-02T03:04:05Z"),
      hex("1b 00 00 00 00 00 00 00"),
      text("2024-01-02T03:04:05.123456Z"),
      hex("01"),
      hex("08 00 00 00 00 00 00 00"),
      text("HTTP 500"),
  });
  const QueuedMessage record = golden_record();
  const Bytes stored = record.to_stored_bytes();
  EXPECT_EQ(stored, expected);
  // 78 fixed bytes, the four texts, and length plus text of both optionals.
  EXPECT_EQ(stored.size(), 78u + 16 + 14 + 20 + 27 + (8 + 24) + (8 + 8));

  auto decoded = QueuedMessage::from_stored_bytes(stored);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(*decoded, record);
  // The key is the hyphenated text of the id, while the stored form holds its 16 raw bytes.
  EXPECT_EQ(record.key(), "123e4567-e89b-42d3-a456-426614174000");
}

// Pins key order, the nesting of the source and `null` for absent optionals. The expected texts
// are raw strings, so `\\` in them is the two-character JSON escape of a single backslash.
TEST(QueuedMessageTest, JsonFormIsPinned) {
  EXPECT_EQ(golden_record().to_json(),
            R"({"id":"123e4567-e89b-42d3-a456-426614174000","content":"MSH|^~\\&|A\rPID|1","state":"Retrying",)"
            R"("attempts":3,"max_attempts":10,"next_retry":"2024-01-02T03:04:05.500Z","priority":"High",)"
            R"("source":{"source_type":"Tcp","details":"127.0.0.1:5000"},"created_at":"2024-01-02T03:04:05Z",)"
            R"("updated_at":"2024-01-02T03:04:05.123456Z","last_error":"HTTP 500"})");
  EXPECT_EQ(fresh_record().to_json(),
            R"({"id":"00112233-4455-4677-8899-aabbccddeeff","content":"","state":"Pending","attempts":0,)"
            R"("max_attempts":10,"next_retry":null,"priority":"Normal","source":{"source_type":"File",)"
            R"("details":"file:/in/a.hl7"},"created_at":"2024-01-02T03:04:05Z",)"
            R"("updated_at":"2024-01-02T03:04:05Z","last_error":null})");

  QueuedMessage odd = fresh_record();
  // Covers both sides of the escaping rule: the quote, the backslash and control characters below
  // 0x20 are escaped, while the slash, 0x7f and the two-byte character pass through unchanged.
  odd.content = std::string("q\"b\\s/\x01\x1f\x7f\b\f\n\r\t\xc3\xa9");
  odd.last_error = "bad \xff byte";
  std::string json = odd.to_json();
  EXPECT_NE(json.find(R"("content":"q\"b\\s/\u0001\u001f)"
                      "\x7f"
                      R"(\b\f\n\r\t)"
                      "\xc3\xa9\""),
            std::string::npos)
      << json;
  // The lone 0xff becomes the three bytes of U+FFFD, so the size computed below has to count the
  // repaired text, not the given one.
  EXPECT_NE(json.find("\"last_error\":\"bad \xef\xbf\xbd byte\""), std::string::npos) << json;
  EXPECT_FALSE(nlohmann::json::parse(json, nullptr, false).is_discarded());
  // The size a reader charges for the text before it is written.
  for (const auto& r : {golden_record(), fresh_record(), odd}) EXPECT_EQ(r.json_size(), r.to_json().size());
}

TEST(QueuedMessageTest, FreshRecordHasSingleZeroTags) {
  QueuedMessage record = fresh_record();
  Bytes stored = record.to_stored_bytes();
  // id 24, empty content 8, state, attempts, max_attempts: next_retry at 44.
  ASSERT_EQ(stored.size(), 78u + 14 + 20 + 20);
  // Empty content still stores its eight-byte length, all zero.
  EXPECT_EQ(Bytes(stored.begin() + 24, stored.begin() + 32), Bytes(8, 0));
  EXPECT_EQ(stored[44], 0);
  // An absent optional takes only its tag byte, so the next field starts at 45 rather than after
  // an empty length.
  EXPECT_EQ(stored[45], 1);  // priority Normal follows straight away
  EXPECT_EQ(stored.back(), 0);
  auto decoded = QueuedMessage::from_stored_bytes(stored);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->content, "");
  EXPECT_FALSE(decoded->next_retry || decoded->last_error);
}

// The last thing stored is the last_error tag or its text, so a cut at each length leaves some
// read short of bytes. The error has to be Truncated, not a complaint about a value that was only
// partly there.
TEST(QueuedMessageTest, EveryStrictPrefixFailsAndTrailingBytesAreIgnored) {
  for (const QueuedMessage& record : {golden_record(), fresh_record()}) {
    Bytes stored = record.to_stored_bytes();
    for (std::size_t n = 0; n < stored.size(); ++n) {
      auto decoded = QueuedMessage::from_stored_bytes(std::span(stored.data(), n));
      ASSERT_FALSE(decoded.has_value()) << "prefix of " << n << " bytes decoded";
      EXPECT_EQ(decoded.error().kind, RecordErrorKind::Truncated) << n << ": " << decoded.error().text();
      // Both ways of decoding run the same checks in the same order, so leaving out the content
      // must not change which error is reported.
      StoredContent where;
      auto fields = QueuedMessage::from_stored_bytes_except_content(std::span(stored.data(), n), where);
      ASSERT_FALSE(fields.has_value()) << "prefix of " << n << " bytes decoded without content";
      EXPECT_EQ(fields.error(), decoded.error());
    }
    // The decoder stops after last_error and does not compare its position with the end of the
    // input.
    stored.insert(stored.end(), {0xff, 0x00, 0x07});
    auto decoded = QueuedMessage::from_stored_bytes(stored);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, record);
  }
}

// Each patch overwrites bytes in place and keeps the total size, so the damaged field is the first
// thing the decoder can object to.
TEST(QueuedMessageTest, DamagedValuesGiveNamedErrors) {
  // Offsets in the fresh record: state 32, next_retry tag 44, priority 45,
  // source type 49, details length 53 and text 61..75, last tag at the end.
  const Bytes base = fresh_record().to_stored_bytes();
  struct Case {
    std::size_t offset;
    Bytes patch;
    RecordErrorKind kind;
    const char* text;
  };
  // The patch {0, 0, 0, 1} is 16777216 in little-endian order, which would pass as state 0 if only
  // the low byte were looked at. The two huge lengths guard the bounds check: the details text
  // starts at 61, and adding 0xfffffffffffffff0 to that would wrap round to 45. Comparing the
  // length with the bytes left avoids the sum. The created_at length is at 75 and its text at 83,
  // so 87 is the first hyphen of the date.
  const Case cases[] = {
      {32, {6}, RecordErrorKind::InvalidVariant, "variant index 0 <= i < 6"},
      {32, {0, 0, 0, 1}, RecordErrorKind::InvalidVariant, "variant index 0 <= i < 6"},
      {45, {4}, RecordErrorKind::InvalidVariant, "variant index 0 <= i < 4"},
      {49, {3}, RecordErrorKind::InvalidVariant, "variant index 0 <= i < 3"},
      {44, {2}, RecordErrorKind::InvalidTag, "next_retry"},
      {base.size() - 1, {2}, RecordErrorKind::InvalidTag, "last_error"},
      {0, {15}, RecordErrorKind::InvalidIdLength, "16"},
      {0, {0, 0, 0, 0, 0, 0, 0, 0x80}, RecordErrorKind::InvalidIdLength, "16"},
      {61, {0xc0, 0xaf}, RecordErrorKind::InvalidUtf8, "details"},
      {24, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, RecordErrorKind::Truncated, "content"},
      {53, {0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, RecordErrorKind::Truncated, "details"},
      {75 + 8 + 4, {'X'}, RecordErrorKind::InvalidTime, "created_at"},
  };
  for (const Case& c : cases) {
    Bytes damaged = base;
    std::copy(c.patch.begin(), c.patch.end(), damaged.begin() + static_cast<std::ptrdiff_t>(c.offset));
    auto decoded = QueuedMessage::from_stored_bytes(damaged);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().kind, c.kind) << decoded.error().text();
    EXPECT_NE(decoded.error().text().find(c.text), std::string::npos) << decoded.error().text();
    StoredContent where;
    auto fields = QueuedMessage::from_stored_bytes_except_content(damaged, where);
    ASSERT_FALSE(fields.has_value()) << c.text;
    EXPECT_EQ(fields.error(), decoded.error());
  }
  // The content is checked also when it is not taken.
  Bytes damaged = golden_record().to_stored_bytes();
  // In this record 32 is the first byte of the content (24 for the id, 8 for the length); in the
  // fresh record, whose content is empty, the state is there.
  damaged[32] = 0xff;
  StoredContent where;
  auto fields = QueuedMessage::from_stored_bytes_except_content(damaged, where);
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error().kind, RecordErrorKind::InvalidUtf8) << fields.error().text();
}

// A fraction has three, six or nine digits, the fewest of these that lose nothing: 10ms gives
// .010, but 100ns needs nine because it is not a whole microsecond. One nanosecond before the
// epoch checks rounding towards the past: the day must be floored to 1969-12-31, leaving a
// positive time of day.
TEST(RecordTimeTest, WritesTheShortestExactFraction) {
  struct Case {
    common::UtcTime time;
    const char* text;
  };
  const Case cases[] = {
      {sys_days{2024y / June / 1} + 12h, "2024-06-01T12:00:00Z"},
      {kBase + 500ms, "2024-01-02T03:04:05.500Z"},
      {kBase + 10ms, "2024-01-02T03:04:05.010Z"},
      {kBase + 1us, "2024-01-02T03:04:05.000001Z"},
      {kBase + 123456us, "2024-01-02T03:04:05.123456Z"},
      {kBase + 1ns, "2024-01-02T03:04:05.000000001Z"},
      {kBase + 100ns, "2024-01-02T03:04:05.000000100Z"},
      {common::UtcTime{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_record_time(c.time), c.text);
    EXPECT_EQ(parse_record_time(c.text), c.time) << c.text;
  }
}

TEST(RecordTimeTest, ReadsRfc3339AndRefusesTheRest) {
  const common::UtcTime eight = sys_days{2024y / January / 2} + 8h;
  struct Case {
    const char* text;
    std::optional<common::UtcTime> time;
  };
  // An offset is subtracted to reach UTC: 10:00 at +02:00 is 36000 - 7200 = 28800 seconds, or 8h,
  // and 02:30 at -05:30 is 9000 + 19800, the same. 23:00 at -09:00 runs over into the next day. In
  // the ten-digit fraction the last digit is below a nanosecond and is dropped.
  const Case cases[] = {
      {"2024-01-02T10:00:00+02:00", eight},
      {"2024-01-02T02:30:00-05:30", eight},
      {"2024-01-02t08:00:00z", eight},
      {"2024-01-02 08:00:00Z", eight},
      {"2024-01-02T08:00:00.5Z", eight + 500ms},
      {"2024-01-02T08:00:00.1234567891Z", eight + 123456789ns},
      {"2024-01-01T23:00:00-09:00", eight},
      {"2024-02-29T00:00:00Z", sys_days{2024y / February / 29}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-02T24:00:00Z", std::nullopt},
      {"2024-01-02T08:60:00Z", std::nullopt},
      {"2024-01-02T08:00:60Z", std::nullopt},
      {"2024-01-02T08:00:00", std::nullopt},
      {"2024-01-02T08:00:00.Z", std::nullopt},
      {"2024-1-02T08:00:00Z", std::nullopt},
      {"2024-01-02T08:00:00+2:00", std::nullopt},
      {"2024-01-02T08:00:00+24:00", std::nullopt},
      {"2024-01-02T08:00:00Zjunk", std::nullopt},
      {"2024-01-02", std::nullopt},
      {"", std::nullopt},
      {"3000-01-01T00:00:00Z", std::nullopt},  // beyond the time type
  };
  for (const Case& c : cases) EXPECT_EQ(parse_record_time(c.text), c.time) << c.text;
}

TEST(QueuedMessageTest, RandomRecordsRoundTripToTheNanosecond) {
  const char* full = std::getenv("ZENDRA_FULL");
  // 500 rounds by default; setting ZENDRA_FULL to exactly "1" runs 100000.
  const int rounds = full && std::string(full) == "1" ? 100000 : 500;
  common::SeededRandom random(99);
  auto some_time = [&] {
    // The range is 4,000,000,000 seconds from the epoch, or 4e18 nanoseconds, which fits the
    // 9.2e18 that a signed 64-bit count can hold.
    auto ns = static_cast<std::int64_t>(random.below(std::uint64_t{4'000'000'000} * 1'000'000'000));
    // A random nanosecond count hardly ever falls on a whole second, so about a third are rounded
    // down to exercise the form without a fraction.
    if (random.below(3) == 0) ns -= ns % 1'000'000'000;  // often whole seconds
    return common::UtcTime{nanoseconds{ns}};
  };
  auto some_text = [&] {
    // Whole characters are joined, so the text stays valid UTF-8. Loose bytes would be replaced on
    // storing, and the comparison with the original record would fail. The 9 below must match the
    // number of pieces.
    static const char* kPieces[] = {"a", "|", "\r", "\"", "\\", "\u00e9", "\U0001f600", "\x01", " "};
    std::string t;
    for (std::uint64_t i = random.below(12); i > 0; --i) t += kPieces[random.below(9)];
    return t;
  };
  for (int i = 0; i < rounds; ++i) {
    QueuedMessage r;
    r.id = common::Uuid::v4(random);
    r.content = some_text();
    r.state = static_cast<MessageState>(random.below(6));
    r.attempts = static_cast<std::uint32_t>(random.next_u64());
    r.max_attempts = static_cast<std::uint32_t>(random.next_u64());
    if (random.below(2)) r.next_retry = some_time();
    r.priority = static_cast<MessagePriority>(random.below(4));
    r.source = {static_cast<SourceType>(random.below(3)), some_text()};
    r.created_at = some_time();
    r.updated_at = some_time();
    if (random.below(2)) r.last_error = some_text();

    auto decoded = QueuedMessage::from_stored_bytes(r.to_stored_bytes());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    ASSERT_EQ(*decoded, r);
    // Written into a buffer of its own size, it is the same form.
    Bytes in_place(r.stored_size(), 0xee);
    // The buffer starts as 0xee rather than zero, so a skipped byte cannot pass for a written
    // zero.
    r.write_stored_bytes(in_place);
    ASSERT_EQ(in_place, r.to_stored_bytes());

    // A change of the other fields, made over the stored bytes without the
    // content, stores what encoding the changed record whole stores.
    StoredContent where;
    const Bytes stored = r.to_stored_bytes();
    auto fields = QueuedMessage::from_stored_bytes_except_content(stored, where);
    ASSERT_TRUE(fields.has_value()) << fields.error().text();
    // All fields but the content must have been decoded; `where` stands in for it, giving its
    // place in the stored bytes.
    QueuedMessage without = r;
    without.content.clear();
    ASSERT_EQ(*fields, without);
    ASSERT_EQ(std::string(stored.begin() + static_cast<std::ptrdiff_t>(where.offset),
                          stored.begin() + static_cast<std::ptrdiff_t>(where.offset + where.size)),
              r.content);
    fields->state = static_cast<MessageState>(random.below(6));
    fields->attempts = static_cast<std::uint32_t>(random.next_u64());
    // Each optional is cleared and then set at random, so the rewritten fields can be longer or
    // shorter than the ones they replace.
    fields->next_retry.reset();
    if (random.below(2)) fields->next_retry = some_time();
    fields->updated_at = some_time();
    fields->last_error.reset();
    if (random.below(2)) fields->last_error = some_text();
    QueuedMessage changed = *fields;
    changed.content = r.content;
    // `fields` has empty content, so the content in the result can only come from the old bytes.
    // With five bytes of content, the first 32 + 5 = 37 bytes are kept and the rest is written
    // anew. `stored` is passed as a copy and stays as it was.
    ASSERT_EQ(fields->restate_stored_bytes(stored, where), changed.to_stored_bytes());
    auto json = nlohmann::json::parse(r.to_json(), nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << r.to_json();
    EXPECT_EQ(json["content"], r.content);
    EXPECT_EQ(r.json_size(), r.to_json().size());
  }
}

}  // namespace
}  // namespace zendra

namespace zendra {
namespace {

// Texts that are not UTF-8 (a file name's bytes, a peer's answer) are stored
// with each invalid byte replaced, so the record always reads back.
TEST(QueuedMessageTest, InvalidUtf8IsReplacedWhenStored) {
  // Each invalid byte gets its own U+FFFD, so the two bytes of a cut three-byte character become
  // two replacements, not one. The literals around "b" are split because a hex escape would
  // otherwise take the b as another digit.
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc3", "\xef\xbf\xbd"},                                  // cut short
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // two bytes of three
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"x\x80\x80y\xf0\x9f\x98\x80", "x\xef\xbf\xbd\xef\xbf\xbdy\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    QueuedMessage r;
    r.id = common::Uuid::v4();
    // The given bytes end the content and the last error but stand before ".hl7" in the details,
    // so a cut sequence is met both at the end of a text and in front of more characters.
    r.content = "MSH|" + c.given;
    r.source = MessageSource{SourceType::File, "file:/in/" + c.given + ".hl7"};
    r.last_error = "HTTP 307 to " + c.given;
    r.created_at = r.updated_at = kBase;
    auto decoded = QueuedMessage::from_stored_bytes(r.to_stored_bytes());
    ASSERT_TRUE(decoded) << decoded.error().text();
    // The size has to be that of the repaired text: for "\xc3" the content takes 4 + 3 = 7 bytes,
    // not 5. The in-place writer insists on a buffer of exactly the stored size.
    Bytes in_place(r.stored_size());
    r.write_stored_bytes(in_place);
    EXPECT_EQ(in_place, r.to_stored_bytes());
    // The fields are compared with the repaired texts, since the decoded record equals the
    // original only where nothing was replaced.
    EXPECT_EQ(decoded->content, "MSH|" + c.stored);
    EXPECT_EQ(decoded->source.details, "file:/in/" + c.stored + ".hl7");
    EXPECT_EQ(decoded->last_error, "HTTP 307 to " + c.stored);
  }
}

}  // namespace
}  // namespace zendra
