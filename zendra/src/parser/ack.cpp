#include "zendra/parser/ack.hpp"

#include <chrono>
#include <utility>

#include "common/invariant.hpp"
#include "lines.hpp"

namespace zendra {

namespace {

// Writes `value` as `width` decimal digits, zero-padded, ending at `end`.
char* put_digits(char* end, unsigned value, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

}  // namespace

std::string hl7_timestamp(common::UtcTime time) {
  using namespace std::chrono;
  auto day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss<seconds> clock{floor<seconds>(time - day)};
  // YYYYMMDDHHMMSS, written from its end (the answer's every message has
  // one). A `UtcTime` (nanoseconds in 64 bits) lies within the years 1677
  // to 2262, so the year always has four digits.
  std::string text(14, '0');
  char* end = text.data() + text.size();
  end = put_digits(end, static_cast<unsigned>(clock.seconds().count()), 2);
  end = put_digits(end, static_cast<unsigned>(clock.minutes().count()), 2);
  end = put_digits(end, static_cast<unsigned>(clock.hours().count()), 2);
  end = put_digits(end, static_cast<unsigned>(date.day()), 2);
  end = put_digits(end, static_cast<unsigned>(date.month()), 2);
  put_digits(end, static_cast<unsigned>(static_cast<int>(date.year())), 4);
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
