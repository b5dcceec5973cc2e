// Acknowledgements: the answer to a received HL7 message.
//
// They take the current time and new control ids from an injected clock and
// random source (the system ones by default). They keep no state and may be
// called from any thread.
#pragma once

#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "zendra/parser/message.hpp"

namespace zendra {

// `time` as an HL7 time stamp: YYYYMMDDHHMMSS in UTC, the year padded to at
// least four digits, no fraction and no offset.
std::string hl7_timestamp(common::UtcTime time);

// The acknowledgement of the message whose header is `received`: a header
// with MSH-3/4 and MSH-5/6 of the received message swapped, the current time
// in MSH-7, "ACK" in MSH-9, a new control id in MSH-10 and the received
// MSH-11 and MSH-12; then one MSA segment with "AA" (or "AE" when
// `error_text` is given), the received control id and the error text.
Hl7Message build_ack_message(const Hl7Segment& received, std::optional<std::string> error_text);
Hl7Message build_ack_message(const Hl7Segment& received, std::optional<std::string> error_text,
                             const common::Clock& clock, common::Random& random);

}  // namespace zendra
