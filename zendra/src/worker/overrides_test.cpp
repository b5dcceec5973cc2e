/*
 * Checks the header overrides on a parsed segment and on header text, comparing whole encoded
 * strings. A manual clock and a seeded random source make the generated timestamp and control id
 * predictable. The second test also captures the log, to show that the event does not depend on
 * anything being written.
 */
#include "overrides.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/log.hpp"
#include "test_support.hpp"
#include "zendra/parser/message_text.hpp"

namespace zendra {
namespace {

using namespace std::chrono;

// 2024-03-05 07:08:09.750 UTC; the fraction must not show in HL7 stamps.
const common::UtcTime kNow = sys_days{2024y / March / 5} + 7h + 8min + 9s + 750ms;

using testing::parse_ok;
using testing::uuid_for;

TEST(MshOverridesTest, WriteFirstSubcomponentOfEachField) {
  const std::string text = "MSH|^~\\&|APP^X^Y|FAC|RAPP|RFAC|20240101^S||ADT^A01|C1";
  Hl7Message m = parse_ok(text);
  MshOverrides overrides;
  overrides.sending_application = "NEW";
  overrides.sending_facility = "F^G&H";
  // Present but empty, so RAPP is blanked; receiving_facility stays unset, so RFAC survives.
  overrides.receiving_application = "";
  // The input ends at MSH-10 (C1), so this write has to append field 11.
  overrides.processing_id = "T";
  overrides.regenerate_timestamp = true;
  overrides.regenerate_control_id = true;
  common::ManualClock clock(kNow);
  common::SeededRandom random(300);
  apply_msh_overrides(m.header, overrides, clock, random);

  EXPECT_EQ(m.encode(), "MSH|^~\\&|NEW^X^Y|F^G&H||RFAC|20240305070809^S||ADT^A01|" + uuid_for(300) + "|T");
  // The text written in one sub-component becomes several once re-read.
  auto sent = Hl7Message::parse(m.encode());
  ASSERT_TRUE(sent.has_value());
  // F^G&H splits at the ^ into F and G&H; the & only divides the second component further.
  EXPECT_EQ(sent->header.field(4).repetitions[0].size(), 2u);

  // The header of a message on its way to a sink is its text: the same
  // writes give the same text.
  auto message = MessageText::parse(text);
  ASSERT_TRUE(message.has_value());
  // The first source has already been drawn from; a fresh one with the same seed yields the same
  // control id again.
  common::SeededRandom same_random(300);
  apply_msh_overrides(message->header, overrides, clock, same_random);
  EXPECT_EQ(message->encode(), m.encode());
}

TEST(MshOverridesTest, AbsentValuesLeaveTheHeaderAndTheEventIsLogged) {
  common::log::CaptureSink sink;
  Hl7Message m = parse_ok("MSH|^~\\&|A|F|R|RF|T||ADT^A01|C1|P|2.5");
  const Hl7Message before = m;
  apply_msh_overrides(m.header, MshOverrides{});
  EXPECT_EQ(m, before);

  MshOverrides only_id;
  only_id.processing_id = "D";
  Hl7Segment short_header = Hl7Segment::parse_header("MSH|^~\\&|A|F|R|RF|T||ADT|C1");
  apply_msh_overrides(short_header, only_id);
  // The header stops at MSH-10 here too, so D lands in a newly added field.
  EXPECT_EQ(short_header.encode(), "MSH|^~\\&|A|F|R|RF|T||ADT|C1|D");
  HeaderText short_text = HeaderText::parse("MSH|^~\\&|A|F|R|RF|T||ADT|C1");
  apply_msh_overrides(short_text, only_id);
  EXPECT_EQ(short_text.text(), "MSH|^~\\&|A|F|R|RF|T||ADT|C1|D");

  auto events = sink.find("Applied MSH overrides to message", "zendra::worker");
  // One event per call: the one with nothing to write, then one for each header form.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, common::log::Level::Debug);
  EXPECT_TRUE(events[0].fields.empty());
}

}  // namespace
}  // namespace zendra
