/*
 * Puts configured and freshly generated values into a message header. One template holds the steps
 * for both header forms, and a pair of small adapters gives it a common call for setting a field.
 * The public overloads only choose the header form and whether time and randomness come from the
 * system or from the caller.
 */
#include "overrides.hpp"

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "zendra/parser/ack.hpp"

namespace zendra {

namespace {

void write_field(Hl7Segment& header, std::string_view value, std::size_t field) { header.set_field_str(value, field); }

// The two forms name their setters differently; overload resolution picks the matching adapter
// when the template is instantiated.
void write_field(HeaderText& header, std::string_view value, std::size_t field) { header.set_field(value, field); }

// The steps, in their order, on either form of the header.
template <typename Header>
void apply_to(Header& header, const MshOverrides& overrides, const common::Clock& clock, common::Random& random) {
  // Each value goes into the first sub-component of its field only, so the
  // other components a sender put there travel on unchanged.
  auto write = [&](const std::optional<std::string>& value, std::size_t field) {
    // Presence decides, not content: an empty string is still written and blanks the
    // sub-component, while an absent value leaves the field alone.
    if (value) write_field(header, *value, field);
  };
  write(overrides.sending_application, 3);
  write(overrides.sending_facility, 4);
  write(overrides.receiving_application, 5);
  write(overrides.receiving_facility, 6);
  write(overrides.processing_id, 11);
  // The clock is read, and the random source drawn from, only on request, so a seeded source does
  // not advance when no new id is wanted.
  if (overrides.regenerate_timestamp) write_field(header, hl7_timestamp(clock.now_utc()), 7);
  if (overrides.regenerate_control_id) write_field(header, common::Uuid::v4(random).to_string(), 10);
  common::log::debug("zendra::worker", "Applied MSH overrides to message");
}

}  // namespace

void apply_msh_overrides(Hl7Segment& header, const MshOverrides& overrides) {
  apply_to(header, overrides, *common::system_clock(), *common::system_random());
}

void apply_msh_overrides(Hl7Segment& header, const MshOverrides& overrides, const common::Clock& clock,
                         common::Random& random) {
  apply_to(header, overrides, clock, random);
}

void apply_msh_overrides(HeaderText& header, const MshOverrides& overrides) {
  apply_to(header, overrides, *common::system_clock(), *common::system_random());
}

void apply_msh_overrides(HeaderText& header, const MshOverrides& overrides, const common::Clock& clock,
                         common::Random& random) {
  apply_to(header, overrides, clock, random);
}

}  // namespace zendra
