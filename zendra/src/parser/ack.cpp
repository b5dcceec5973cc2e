#include "zendra/parser/ack.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "common/invariant.hpp"
#include "lines.hpp"

namespace zendra {

std::string hl7_timestamp(common::UtcTime time) {
  using namespace std::chrono;
  auto day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss<seconds> clock{floor<seconds>(time - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

Hl7Message build_ack_message(const Hl7Segment& received, std::optional<std::string> error_text) {
  return build_ack_message(received, std::move(error_text), *common::system_clock(), *common::system_random());
}

Hl7Message build_ack_message(const Hl7Segment& in, std::optional<std::string> error_text, const common::Clock& clock,
                             common::Random& random) {
  const std::string line = detail::ack_header_line(
      [&in](std::string& out, std::size_t n) { in.field(n).encode_to(out); }, hl7_timestamp(clock.now_utc()));
  Hl7Message ack;
  // MSH-10 of the line is empty, so the header gets a new control id.
  ack.header = Hl7Segment::parse_header(line, random);
  auto added = ack.add_segment(Hl7Segment::parse(detail::ack_msa_line(in.field(10).encode(), error_text)));
  ZENDRA_INVARIANT(added.has_value(), "an MSA segment is never refused");
  return ack;
}

}  // namespace zendra
