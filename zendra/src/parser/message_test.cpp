/*
 * Checks the message tree from both ends: which element each piece of a text lands in, and which
 * text the tree encodes to. Tables of inputs cover the texts a parse normalises and those it
 * refuses, with the exact error. The last tests leave whole messages aside and work on fields,
 * components and segments directly, through their setters and their own parse and encode.
 */
#include "zendra/parser/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "test_support.hpp"

namespace zendra {
namespace {

// This text is already in normal form, with a control id and no white space around it, so encoding
// its parse has to give it back unchanged.
constexpr char kAdt[] =
    "MSH|^~\\&|APP|FAC|RAPP|RFAC|20240101120000||ADT^A01^ADT_A01|CTRL1|P|2.5\r"
    "EVN|A01|20240101120000\r"
    "PID|1||123^^^HOSP^MR~456^^^OTHER||DOE^JOHN^Q&JR||19800101|M";

using testing::parse_ok;
using testing::uuid_for;

TEST(Hl7MessageTest, HeaderElementsAreHl7FieldNumbersAndTextRoundTrips) {
  Hl7Message m = parse_ok(kAdt);
  // The "|" after the name counts as element 1, which is why the vector holds it as a value of its
  // own and MSH-3 sits at index 3. The empty entry is MSH-8, between the two bars before the
  // message type.
  const std::vector<std::string> msh = {
      "MSH", "|", "^~\\&", "APP", "FAC", "RAPP", "RFAC", "20240101120000", "", "ADT^A01^ADT_A01", "CTRL1", "P", "2.5"};
  ASSERT_EQ(m.header.fields.size(), msh.size());
  for (std::size_t n = 0; n < msh.size(); ++n) EXPECT_EQ(m.header.field(n).encode(), msh[n]) << "MSH-" << n;
  EXPECT_EQ(m.sending_application(), "APP");
  EXPECT_EQ(m.sending_facility(), "FAC");
  EXPECT_EQ(m.message_type(), "ADT");
  EXPECT_EQ(m.trigger_event(), "A01");
  EXPECT_EQ(m.control_id(), "CTRL1");

  ASSERT_EQ(m.segments.size(), 2u);
  const Hl7Segment& pid = m.segments[1];
  EXPECT_EQ(pid.name(), "PID");
  const Hl7Field& ids = pid.field(3);
  ASSERT_EQ(ids.repetitions.size(), 2u);
  // The indexes into a parsed field count from 0, unlike field numbers: this is the fourth
  // component of the second repetition, "456^^^OTHER".
  EXPECT_EQ(ids.repetitions[1][3].encode(), "OTHER");
  EXPECT_EQ(pid.field(5).repetitions[0][2].subcomponents, (std::vector<std::string>{"Q", "JR"}));
  EXPECT_EQ(pid.field(42).encode(), "");
  // Comparing addresses shows that a field past the end is the one shared empty field, and that
  // reading it adds nothing to the segment.
  EXPECT_EQ(&pid.field(42), &Hl7Field::empty());

  EXPECT_EQ(m.encode(), kAdt);
  std::string with_lf = kAdt;
  std::replace(with_lf.begin(), with_lf.end(), '\r', '\n');
  EXPECT_EQ(m.encode_with("\n"), with_lf);
}

TEST(Hl7MessageTest, NormalisesAsDocumented) {
  // Several cases expect this same id in an MSH-10 that was missing or empty, so each `parse_ok`
  // call has to hand out the same first id.
  const std::string id = uuid_for(1);
  struct Case {
    const char* name;
    std::string input;
    std::string encoded;
  };
  // MSH-10 is filled here, so the cases built on this header keep C1 and show only what happens to
  // the lines and the white space.
  const std::string head = "MSH|^~\\&|A|F|R|RF|T||ADT^A01|C1|P|2.5";
  // A short header is padded up to MSH-10 before the id is written. "MSH|^~\&|A|F" ends at MSH-4,
  // so six bars follow the F, one for each field from 5 to 10; "MSH" alone needs eight after its
  // encoding characters, for fields 3 to 10.
  const Case cases[] = {
      {"header stops after MSH-4", "MSH|^~\\&|A|F", "MSH|^~\\&|A|F||||||" + id},
      {"MSH-10 present but empty", "MSH|^~\\&|A|F|R|RF|T||ADT^A01||P|2.5",
       "MSH|^~\\&|A|F|R|RF|T||ADT^A01|" + id + "|P|2.5"},
      {"MSH alone", "MSH", "MSH|^~\\&||||||||" + id},
      {"MSH and bar alone", "MSH|", "MSH|^~\\&||||||||" + id},
      // Empty encoding characters become the standard four; MSH-3 is the
      // empty text between the second and third "|".
      {"empty encoding characters", "MSH|||A|F|R|RF|T||ADT|C1", "MSH|^~\\&||A|F|R|RF|T||ADT|C1"},
      {"trailing CR", head + "\rPID|1\r", head + "\rPID|1"},
      {"trailing CR LF", head + "\rPID|1\r\n", head + "\rPID|1"},
      {"trailing LF", head + "\rPID|1\n", head + "\rPID|1"},
      {"surrounding Unicode white space", "\u3000\t" + head + "\u00a0\u2029\u0085", head},
      {"CR LF between segments", head + "\r\nPID|1\r\nPV1|1", head + "\r\nPID|1\r\nPV1|1"},
      {"LF only is one line", head + "\nPID|1", head + "\nPID|1"},
      {"empty line dropped", head + "\r\rPID|1", head + "\rPID|1"},
      {"line of a space kept", head + "\r \rPID|1", head + "\r \rPID|1"},
      {"escape sequences untouched", head + "\rNTE|1||a\\F\\b\\S\\c\\E\\", head + "\rNTE|1||a\\F\\b\\S\\c\\E\\"},
      {"trailing separators kept", head + "\rPID|1||~^&|", head + "\rPID|1||~^&|"},
      {"other encoding characters keep every field", "MSH|^~\\&#|APP|FAC|R|RF|T||ADT^A01|C1|P|2.5",
       "MSH|^~\\&#|APP|FAC|R|RF|T||ADT^A01|C1|P|2.5"},
      {"encoding characters without later fields", "MSH|^~\\&#", "MSH|^~\\&#||||||||" + id},
  };
  for (const Case& c : cases) {
    Hl7Message m = parse_ok(c.input);
    EXPECT_EQ(m.encode(), c.encoded) << c.name;
    EXPECT_EQ(m.header.field(1).encode(), "|") << c.name;
  }
}

TEST(Hl7MessageTest, HeaderWithOtherEncodingCharactersKeepsFieldsInPlace) {
  Hl7Message m = parse_ok("MSH|^~\\&#|APP|FAC|RAPP|RFAC|T||ORU^R01|C9|P|2.7\rOBX|1|ST|x^y");
  EXPECT_EQ(m.header.field(2).encode(), "^~\\&#");
  // MSH-2 is made of separator characters but is kept as one piece of text; splitting it at its
  // own "&" would give two sub-components here.
  EXPECT_EQ(m.header.field(2).repetitions[0][0].subcomponents.size(), 1u);
  EXPECT_EQ(m.sending_application(), "APP");
  EXPECT_EQ(m.sending_facility(), "FAC");
  EXPECT_EQ(m.message_type(), "ORU");
  EXPECT_EQ(m.control_id(), "C9");
  // The separators stay the fixed ones whatever MSH-2 says.
  EXPECT_EQ(m.segments[0].field(3).repetitions[0].size(), 2u);
}

TEST(Hl7MessageTest, SegmentsAreSplitOnCrOnly) {
  const std::string head = "MSH|^~\\&|A|F|R|RF|T||ADT^A01|C1|P|2.5";
  Hl7Message crlf = parse_ok(head + "\r\nPID|1");
  ASSERT_EQ(crlf.segments.size(), 1u);
  // The line feed of a CR LF pair stays at the front of the next line and becomes part of the
  // segment's name, so a lookup for "PID" would not match it.
  EXPECT_EQ(crlf.segments[0].name(), "\nPID");

  Hl7Message lf = parse_ok(head + "\nPID|1|x");
  EXPECT_TRUE(lf.segments.empty());
  // Without a CR the second line runs on inside the header: the line feed and "PID" end up in
  // MSH-12, the "1" becomes MSH-13 and the "x" MSH-14.
  EXPECT_EQ(lf.header.field(12).encode(), "2.5\nPID");
  EXPECT_EQ(lf.header.field(14).encode(), "x");
}

TEST(Hl7MessageTest, RefusesWhatIsNoMessage) {
  struct Case {
    std::string input;
    const char* error;
  };
  // The white space rows mix ASCII and Unicode characters that are trimmed away. A byte order mark
  // and a zero width space are not among those, so a text that begins with one fails on its first
  // line instead. The last two rows hold a byte that UTF-8 never uses and a sequence cut off after
  // its first byte.
  const Case cases[] = {
      {"", "Empty message"},
      {" \r\n\t\v\f", "Empty message"},
      {"\u00a0\u1680\u2000\u200a\u2028\u202f\u205f\u3000\u0085", "Empty message"},
      {"PID|1", "Message must start with MSH segment"},
      {"MS", "Message must start with MSH segment"},
      {"\xef\xbb\xbfMSH|^~\\&|A", "Message must start with MSH segment"},
      {"xMSH|^~\\&|A", "Message must start with MSH segment"},
      {"\u200bMSH|^~\\&|A", "Message must start with MSH segment"},
      {"MSHX|^~\\&|A", "Message must start with MSH segment"},
      {"MSH^~|\\&|A", "Message must start with MSH segment"},
      {"MSH|^~\\&|A\rMSH|^~\\&|B", "Cannot add MSH segment (use header)"},
      {"MSH|^~\\&|A\rPID|1\rMSH", "Cannot add MSH segment (use header)"},
      {"MSH|^~\\&|A\xff", "Message is not valid UTF-8"},
      {"MSH|^~\\&|A\xc3", "Message is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto parsed = Hl7Message::parse(c.input);
    // An assertion rather than an expectation, because the next line reads the error, which exists
    // only when the parse failed.
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().text(), c.error) << c.input;
  }
  // Other letter case or a name with components is an ordinary segment.
  Hl7Message m = parse_ok("MSH|^~\\&|A\rmsh|1\rMSH^X|2");
  ASSERT_EQ(m.segments.size(), 2u);
  EXPECT_EQ(m.segments[1].name(), "MSH^X");
}

TEST(Hl7MessageTest, AddSegmentRefusesHeaderAndLeavesMessageUnchanged) {
  Hl7Message m = parse_ok(kAdt);
  Hl7Message before = m;
  // The ordinary segment parse accepts a line named MSH; it is the adding that refuses it.
  auto added = m.add_segment(Hl7Segment::parse("MSH|^~\\&|X"));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().text(), "Cannot add MSH segment (use header)");
  EXPECT_EQ(m, before);
  ASSERT_TRUE(m.add_segment(Hl7Segment{}).has_value());  // no name at all
  EXPECT_EQ(m.segments.size(), before.segments.size() + 1);
}

TEST(Hl7MessageTest, MessageTypeReadsFirstRepetitionOnly) {
  struct Case {
    const char* msh9;
    const char* type;
    const char* trigger;
  };
  // Only "~" and "^" bound the result, so "ORU&X" keeps its sub-component separator, and the
  // "ADT^A08" of the second repetition is not looked at.
  const Case cases[] = {
      {"ADT^A01", "ADT", "A01"},
      {"ADT", "ADT", ""},
      {"^A04", "", "A04"},
      {"", "", ""},
      {"ORU&X^R01~ADT^A08", "ORU&X", "R01"},
  };
  for (const Case& c : cases) {
    Hl7Message m = parse_ok(std::string("MSH|^~\\&|A|F|R|RF|T||") + c.msh9 + "|C1");
    EXPECT_EQ(m.message_type(), c.type) << c.msh9;
    EXPECT_EQ(m.trigger_event(), c.trigger) << c.msh9;
  }
  Hl7Message shorter = parse_ok("MSH|^~\\&|A");
  // The parse padded this header to eleven elements to hold its control id. Cutting it to four
  // leaves MSH-3 as the last, so the reads of MSH-9 and MSH-10 go past the end and must give empty
  // text.
  shorter.header.fields.resize(4);
  EXPECT_EQ(shorter.message_type(), "");
  EXPECT_EQ(shorter.control_id(), "");
}

TEST(Hl7SettersTest, PadMissingPositionsAndChangeOneSubcomponent) {
  Hl7Field field = Hl7Field::parse("a^b&c");
  // The setters count from 1, so repetition 3 of a field with one repetition adds an empty second
  // one on the way.
  field.set_value("v", 3);
  EXPECT_EQ(field.encode(), "a^b&c~~v");
  field.set_value_str("w", 1, 2, 3);
  EXPECT_EQ(field.encode(), "a^b&c&w~~v");
  field.set_value_cloned(std::string("x"), 0, 0, 0);  // 0 means the first
  EXPECT_EQ(field.encode(), "x^b&c&w~~v");
  // The value is stored as it is, not split: its "^" sits inside component 2 of repetition 2. Only
  // when the encoded text is parsed again does "^y^z" fall into three components.
  field.set_value("y^z", 2, 2);
  EXPECT_EQ(field.encode(), "x^b&c&w~^y^z~v");
  EXPECT_EQ(Hl7Field::parse(field.encode()).repetitions[1].size(), 3u);

  Hl7Component component;
  component.set_subcomponent("s", 3);
  EXPECT_EQ(component.encode(), "&&s");

  Hl7Segment header = Hl7Segment::parse_header("MSH|^~\\&|A|F|R|RF|T||ADT|C1");
  ASSERT_EQ(header.fields.size(), 11u);
  // The header ends at element 10, so writing element 12 adds an empty MSH-11 first.
  header.set_field_str("D", 12);
  EXPECT_EQ(header.encode(), "MSH|^~\\&|A|F|R|RF|T||ADT|C1||D");
  header.set_field("Z");  // absent field index means 1
  // Element 1 of a header is the field separator, so the written value is read back through
  // `field` and not looked for in the encoded text.
  EXPECT_EQ(header.field(1).encode(), "Z");
}

TEST(Hl7SettersTest, ParseAndEncodeAreInverseAtEveryLevel) {
  // Texts made only of separators, or ending in one, show that empty parts are kept at each level;
  // dropping them would shorten the encoded text. The backslashes of the last text are ordinary
  // characters to the parse.
  for (const char* text : {"", "~", "^", "&", "a~b^c&d", "~~^^&&", "x&", "\\E\\&\\T\\"}) {
    EXPECT_EQ(Hl7Component::parse(text).encode(), text);
    EXPECT_EQ(Hl7Field::parse(text).encode(), text);
    EXPECT_EQ(Hl7Segment::parse(text).encode(), text);
  }
  EXPECT_EQ(Hl7Field::parse("").repetitions, Hl7Field::empty().repetitions);
  // Three bars make four fields: "a", an empty one, "b" and the empty one after the last bar.
  EXPECT_EQ(Hl7Segment::parse("a||b|").fields.size(), 4u);
}

}  // namespace
}  // namespace zendra
