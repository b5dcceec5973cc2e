// MSH overrides: the configured header values that a delivery worker writes
// into the copy of a message it is about to send.
//
// The current time and new control ids come from an injected clock and
// random source (the system ones by default). No state is kept; callable
// from any thread.
#pragma once

#include "common/clock.hpp"
#include "common/random.hpp"
#include "zendra/config.hpp"
#include "zendra/parser/header_text.hpp"
#include "zendra/parser/segment.hpp"

namespace zendra {

// Writes the configured header values into `header` (MSH-3, 4, 5, 6, 11,
// then a new MSH-7 and MSH-10 when asked), each into the first sub-component
// of its field, padding a short header. Logs "Applied MSH overrides to
// message" at debug level, whether or not anything was written. The header
// of a message on its way to a sink is its text (`HeaderText`), which the
// values are written into in place; both forms give the same encoding.
void apply_msh_overrides(Hl7Segment& header, const MshOverrides& overrides);
void apply_msh_overrides(Hl7Segment& header, const MshOverrides& overrides, const common::Clock& clock,
                         common::Random& random);
void apply_msh_overrides(HeaderText& header, const MshOverrides& overrides);
void apply_msh_overrides(HeaderText& header, const MshOverrides& overrides, const common::Clock& clock,
                         common::Random& random);

}  // namespace zendra
