#include "overrides.hpp"

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "zendra/parser/ack.hpp"

namespace zendra {

void apply_msh_overrides(Hl7Segment& header, const MshOverrides& overrides) {
  apply_msh_overrides(header, overrides, *common::system_clock(), *common::system_random());
}

void apply_msh_overrides(Hl7Segment& header, const MshOverrides& overrides, const common::Clock& clock,
                         common::Random& random) {
  // Each value goes into the first sub-component of its field only, so the
  // other components a sender put there travel on unchanged.
  auto write = [&](const std::optional<std::string>& value, std::size_t field) {
    if (value) header.set_field_str(*value, field);
  };
  write(overrides.sending_application, 3);
  write(overrides.sending_facility, 4);
  write(overrides.receiving_application, 5);
  write(overrides.receiving_facility, 6);
  write(overrides.processing_id, 11);
  if (overrides.regenerate_timestamp) header.set_field(hl7_timestamp(clock.now_utc()), 7);
  if (overrides.regenerate_control_id) header.set_field(common::Uuid::v4(random).to_string(), 10);
  common::log::debug("zendra::worker", "Applied MSH overrides to message");
}

}  // namespace zendra
