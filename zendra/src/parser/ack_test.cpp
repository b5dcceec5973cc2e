/*
 * Tests the HL7 timestamp and the acknowledgement built from a received message. A manual clock
 * and seeded random sources make whole encoded acknowledgements comparable as text, while the last
 * test uses the system clock and random source and checks only properties that hold on each run.
 */
#include "zendra/parser/ack.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/uuid.hpp"
#include "test_support.hpp"

namespace zendra {
namespace {

using namespace std::chrono;

// 2024-03-05 07:08:09.750 UTC; the fraction must not show in HL7 stamps.
const common::UtcTime kNow = sys_days{2024y / March / 5} + 7h + 8min + 9s + 750ms;

using testing::parse_ok;
using testing::uuid_for;

TEST(Hl7TimestampTest, FourteenDigitsUtc) {
  EXPECT_EQ(hl7_timestamp(kNow), "20240305070809");
  EXPECT_EQ(hl7_timestamp(common::UtcTime{}), "19700101000000");
  // One nanosecond before 1900 must fall back to the last second of 1899. Times before 1970 are
  // negative, so rounding toward zero instead of down would give midnight of 1900.
  EXPECT_EQ(hl7_timestamp(sys_days{1900y / January / 1} - 1ns), "18991231235959");
  EXPECT_EQ(hl7_timestamp(sys_days{2262y / April / 11}), "22620411000000");
}

TEST(AckTest, SwapsHeaderFieldsAndAnswersTheControlId) {
  struct Case {
    const char* name;
    std::string received;
    std::optional<std::string> error;
    std::string ack;  // {ID} is the new control id, {RX} the one the parse made
  };
  const Case cases[] = {
      {"accepted", "MSH|^~\\&|SAPP|SFAC|RAPP|RFAC|20240101||ADT^A01|CTRL1|P|2.5\rPID|1", std::nullopt,
       "MSH|^~\\&|RAPP|RFAC|SAPP|SFAC|20240305070809||ACK|{ID}|P|2.5\rMSA|AA|CTRL1|"},
      {"fields keep their components", "MSH|^~\\&|S^X&Y|SF~2|R^1|RF|T||ORU^R01|C2|D^A|2.5^INT", std::nullopt,
       "MSH|^~\\&|R^1|RF|S^X&Y|SF~2|20240305070809||ACK|{ID}|D^A|2.5^INT\rMSA|AA|C2|"},
      {"header stops after MSH-4", "MSH|^~\\&|SAPP|SFAC", std::nullopt,
       "MSH|^~\\&|||SAPP|SFAC|20240305070809||ACK|{ID}||\rMSA|AA|{RX}|"},
      {"empty MSH-10", "MSH|^~\\&|S|F|R|RF|T||ADT^A04||P|2.4", std::nullopt,
       "MSH|^~\\&|R|RF|S|F|20240305070809||ACK|{ID}|P|2.4\rMSA|AA|{RX}|"},
      {"error", "MSH|^~\\&|S|F|R|RF|T||ADT^A01|C3|P|2.5", "Storage failed",
       "MSH|^~\\&|R|RF|S|F|20240305070809||ACK|{ID}|P|2.5\rMSA|AE|C3|Storage failed"},
      {"error with a bar and trailing space", "MSH|^~\\&|S|F|R|RF|T||ADT^A01|C4|P|2.5", "bad|part \t",
       "MSH|^~\\&|R|RF|S|F|20240305070809||ACK|{ID}|P|2.5\rMSA|AE|C4|bad|part"},
  };
  for (const Case& c : cases) {
    // The parse and the acknowledgement use different seeds, 100 and 200, so an id that ends up in
    // the wrong place cannot match by accident.
    Hl7Message received = parse_ok(c.received, 100);
    common::ManualClock clock(kNow);
    common::SeededRandom random(200);
    Hl7Message ack = received.create_ack(c.error, clock, random);

    std::string expected = c.ack;
    // Each expected text must contain {ID}, or replace throws std::out_of_range; {RX} is optional
    // and appears where the received header has no control id.
    expected.replace(expected.find("{ID}"), 4, uuid_for(200));
    if (auto at = expected.find("{RX}"); at != std::string::npos) expected.replace(at, 4, uuid_for(100));
    EXPECT_EQ(ack.encode(), expected) << c.name;
    EXPECT_EQ(ack.message_type(), "ACK") << c.name;
    ASSERT_EQ(ack.segments.size(), 1u) << c.name;
    EXPECT_EQ(ack.segments[0].field(1).encode(), c.error ? "AE" : "AA") << c.name;
    // This also holds when MSH-10 was missing, because the parse has then given the received
    // message an id.
    EXPECT_EQ(ack.segments[0].field(2).encode(), received.control_id()) << c.name;
  }
}

TEST(AckTest, EveryAcknowledgementHasItsOwnControlId) {
  Hl7Message received = parse_ok("MSH|^~\\&|S|F|R|RF|T||ADT^A01|C1|P|2.5");
  Hl7Message first = received.create_ack();
  Hl7Message second = build_ack_message(received.header, std::nullopt);
  EXPECT_NE(first.control_id(), second.control_id());
  EXPECT_EQ(first.control_id().size(), 36u);
  EXPECT_TRUE(common::Uuid::parse(first.control_id()).has_value());
  // Only the lengths are compared, since the clock has moved on since the acknowledgement was
  // built.
  EXPECT_EQ(hl7_timestamp(common::system_clock()->now_utc()).size(), first.header.field(7).encode().size());
}

}  // namespace
}  // namespace zendra
