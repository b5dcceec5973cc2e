#include "zendra/queue/record.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "common/escape.hpp"
#include "common/invariant.hpp"
#include "zendra/parser/text.hpp"

namespace zendra {

// Stored binary form of a record. Fields follow one another in this order
// with no header, version, padding or checksum. Integers are little-endian;
// every length (u64) counts the bytes that follow it.
//
//   #   FIELD          BYTES
//   1   id             u64 length (always 16), then the 16 UUID bytes in text order
//   2   content        u64 length n, n bytes of UTF-8
//   3   state          u32 variant index 0..5
//   4   attempts       u32
//   5   max_attempts   u32
//   6   next_retry     u8 tag: 0 absent; 1 present, then u64 length n, n bytes of time text
//   7   priority       u32 variant index 0..3
//   8   source_type    u32 variant index 0..2
//   9   details        u64 length n, n bytes of UTF-8
//   10  created_at     u64 length n, n bytes of time text
//   11  updated_at     u64 length n, n bytes of time text
//   12  last_error     u8 tag: 0 absent; 1 present, then u64 length n, n bytes of UTF-8
//
// The fixed part is 78 bytes: 24 for the id, the 5 lengths of the variable
// fields (40), the 5 u32 fields (20) and the two tags; a present optional
// adds its 8-byte length and text.

namespace {

constexpr std::size_t kFixedSize = 78;

std::string_view state_name(std::uint32_t index) {
  static constexpr std::array<std::string_view, 6> kNames = {"Pending",   "Processing", "Retrying",
                                                             "Completed", "Failed",     "Cancelled"};
  return kNames[index];
}

class Writer {
 public:
  explicit Writer(std::size_t size) { out_.reserve(size); }
  // Appends to `out`, which grows by `more` bytes.
  Writer(std::vector<std::uint8_t> out, std::size_t more) : out_(std::move(out)) { out_.reserve(out_.size() + more); }

  void u8(std::uint8_t value) { out_.push_back(value); }
  void u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void bytes(std::string_view text) {
    u64(text.size());
    out_.insert(out_.end(), text.begin(), text.end());
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Writes into a buffer of exactly the size the fields need.
class SpanWriter {
 public:
  explicit SpanWriter(std::span<std::uint8_t> out) : out_(out) {}

  void u8(std::uint8_t value) { out_[pos_++] = value; }
  void u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void bytes(std::string_view text) {
    u64(text.size());
    ZENDRA_INVARIANT(text.size() <= out_.size() - pos_, "stored form overruns its buffer");
    std::memcpy(out_.data() + pos_, text.data(), text.size());
    pos_ += text.size();
  }
  std::size_t written() const { return pos_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

// The text as stored: itself when it is UTF-8 (nearly always, and then
// without a copy), else a repaired copy kept in `repaired`.
std::string_view stored_text(const std::string& text, std::string& repaired) {
  if (is_valid_utf8(text)) return text;
  repaired = replace_invalid_utf8(text);
  return repaired;
}

common::Unexpected<RecordError> error(RecordErrorKind kind, std::string message) {
  return common::unexpected(RecordError{kind, std::move(message)});
}

// Reads fields from the front of a stored value. Every read first checks
// what it needs against the bytes left, so no length read from the value
// can move past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  common::Result<std::span<const std::uint8_t>, RecordError> take(std::uint64_t count, std::string_view what) {
    std::size_t left = bytes_.size() - pos_;
    if (count > left) {
      return error(RecordErrorKind::Truncated, std::string(what) + " needs " + std::to_string(count) + " bytes but " +
                                                   std::to_string(left) + " are left");
    }
    auto piece = bytes_.subspan(pos_, static_cast<std::size_t>(count));
    pos_ += static_cast<std::size_t>(count);
    return piece;
  }

  common::Result<std::uint64_t, RecordError> uint(std::size_t width, std::string_view what) {
    ZENDRA_TRY_ASSIGN(auto piece, take(width, what));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{piece[i]} << (8 * i);
    return value;
  }

  common::Result<std::uint32_t, RecordError> variant(std::string_view what, std::uint32_t count) {
    ZENDRA_TRY_ASSIGN(std::uint64_t index, uint(4, what));
    if (index >= count) {
      return error(RecordErrorKind::InvalidVariant, std::string(what) + ": invalid value: integer `" +
                                                        std::to_string(index) + "`, expected variant index 0 <= i < " +
                                                        std::to_string(count));
    }
    return static_cast<std::uint32_t>(index);
  }

  common::Result<std::string_view, RecordError> text_view(std::string_view what) {
    ZENDRA_TRY_ASSIGN(std::uint64_t length, uint(8, std::string(what) + " length"));
    ZENDRA_TRY_ASSIGN(auto piece, take(length, what));
    std::string_view value(reinterpret_cast<const char*>(piece.data()), piece.size());
    if (!is_valid_utf8(value)) return error(RecordErrorKind::InvalidUtf8, std::string(what) + " is not valid UTF-8");
    return value;
  }

  common::Result<std::string, RecordError> text(std::string_view what) {
    ZENDRA_TRY_ASSIGN(std::string_view value, text_view(what));
    return std::string(value);
  }

  std::size_t position() const { return pos_; }

  common::Result<common::UtcTime, RecordError> time(std::string_view what) {
    ZENDRA_TRY_ASSIGN(std::string value, text(what));
    auto parsed = parse_record_time(value);
    if (!parsed) {
      return error(RecordErrorKind::InvalidTime, std::string(what) + " is not an RFC 3339 date-time");
    }
    return *parsed;
  }

  // Tag byte of an optional field: true when the value follows.
  common::Result<bool, RecordError> tag(std::string_view what) {
    ZENDRA_TRY_ASSIGN(std::uint64_t value, uint(1, std::string(what) + " tag"));
    if (value > 1) {
      return error(RecordErrorKind::InvalidTag,
                   std::string(what) + ": invalid option tag " + std::to_string(value) + ", expected 0 or 1");
    }
    return value == 1;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Digits of `text[pos, pos + count)` as a number, or -1 when one is no digit.
int digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool at(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

// Appends the JSON string literal of `text` (`common::Escapes::Json`):
// `\"`, `\\`, `\b`, `\f`, `\n`, `\r`, `\t` and `\u00xx` (lower-case hex) for the
// other control characters; everything else is written as it is. Bytes that
// are not UTF-8 become U+FFFD so the output is always valid JSON.
void json_string(std::string& out, std::string_view text) {
  out += '"';
  common::append_escaped(out, text, common::Escapes::Json);
  out += '"';
}

void json_key(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  json_string(out, key);
  out += ':';
}

}  // namespace

std::string_view to_string(MessageState state) { return state_name(static_cast<std::uint32_t>(state) % 6); }

std::string_view to_string(MessagePriority priority) {
  static constexpr std::array<std::string_view, 4> kNames = {"Low", "Normal", "High", "Critical"};
  return kNames[static_cast<std::uint32_t>(priority) % 4];
}

std::string_view to_string(SourceType type) {
  static constexpr std::array<std::string_view, 3> kNames = {"Tcp", "File", "Api"};
  return kNames[static_cast<std::uint32_t>(type) % 3];
}

std::string format_record_time(common::UtcTime time) {
  using namespace std::chrono;
  auto day = floor<days>(time);
  year_month_day date{day};
  auto in_day = time - day;
  hh_mm_ss<nanoseconds> clock{in_day};
  auto nanos = static_cast<long long>(clock.subseconds().count());
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(text, static_cast<std::size_t>(n));
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(text, sizeof text, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(text, sizeof text, ".%06lld", nanos / 1'000);
    } else {
      n = std::snprintf(text, sizeof text, ".%09lld", nanos);
    }
    out.append(text, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

std::optional<common::UtcTime> parse_record_time(std::string_view text) {
  using namespace std::chrono;
  // date-time = full-date ("T" / "t" / " ") partial-time time-offset
  int year = digits(text, 0, 4);
  int month = digits(text, 5, 2);
  int day = digits(text, 8, 2);
  int hour = digits(text, 11, 2);
  int minute = digits(text, 14, 2);
  int second = digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (!at(text, 4, '-') || !at(text, 7, '-') || !at(text, 13, ':') || !at(text, 16, ':')) return std::nullopt;
  if (!at(text, 10, 'T') && !at(text, 10, 't') && !at(text, 10, ' ')) return std::nullopt;
  // Second 60 (a leap second) cannot be held by the time type; this
  // program never writes one.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                      std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (at(text, pos, '.')) {
    ++pos;
    std::size_t first = pos;
    int scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below a nanosecond and are dropped.
      nanos += (text[pos] - '0') * std::int64_t{scale};
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  std::int64_t offset_seconds = 0;
  if (at(text, pos, 'Z') || at(text, pos, 'z')) {
    ++pos;
  } else if (at(text, pos, '+') || at(text, pos, '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    int off_hour = digits(text, pos + 1, 2);
    int off_minute = digits(text, pos + 4, 2);
    if (off_hour < 0 || off_minute < 0 || !at(text, pos + 3, ':') || off_hour > 23 || off_minute > 59)
      return std::nullopt;
    offset_seconds = sign * (off_hour * 3600 + off_minute * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  std::int64_t seconds_since_epoch = std::int64_t{sys_days{date}.time_since_epoch().count()} * 86400 + hour * 3600 +
                                     minute * 60 + second - offset_seconds;
  // The time type counts nanoseconds in 64 bits (about 1678 to 2261).
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds_since_epoch > kLimit || seconds_since_epoch < -kLimit) return std::nullopt;
  return common::UtcTime{nanoseconds{seconds_since_epoch * 1'000'000'000 + nanos}};
}

namespace {

// Fields 3 to 12 of a record's stored form, which follow its content.
class StoredTail {
 public:
  explicit StoredTail(const QueuedMessage& record)
      : record_(record),
        next_retry_text_(record.next_retry ? format_record_time(*record.next_retry) : std::string()),
        created_text_(format_record_time(record.created_at)),
        updated_text_(format_record_time(record.updated_at)),
        // The last line of defence: a text that is not UTF-8 (a peer's
        // answer, a file name) would make the record unreadable for good,
        // so its invalid bytes are replaced here rather than stored.
        details_text_(stored_text(record.source.details, details_fix_)),
        error_text_(record.last_error ? stored_text(*record.last_error, error_fix_) : std::string_view()) {}

  std::size_t size() const {
    return kFixedSize - 32 + details_text_.size() + created_text_.size() + updated_text_.size() +
           (record_.next_retry ? 8 + next_retry_text_.size() : 0) + (record_.last_error ? 8 + error_text_.size() : 0);
  }

  template <typename Out>
  void write(Out& out) const {
    out.u32(static_cast<std::uint32_t>(record_.state));
    out.u32(record_.attempts);
    out.u32(record_.max_attempts);
    out.u8(record_.next_retry ? 1 : 0);
    if (record_.next_retry) out.bytes(next_retry_text_);
    out.u32(static_cast<std::uint32_t>(record_.priority));
    out.u32(static_cast<std::uint32_t>(record_.source.source_type));
    out.bytes(details_text_);
    out.bytes(created_text_);
    out.bytes(updated_text_);
    out.u8(record_.last_error ? 1 : 0);
    if (record_.last_error) out.bytes(error_text_);
  }

 private:
  const QueuedMessage& record_;
  std::string next_retry_text_, created_text_, updated_text_;
  std::string details_fix_, error_fix_;
  std::string_view details_text_, error_text_;
};

}  // namespace

std::vector<std::uint8_t> QueuedMessage::to_stored_bytes() const {
  std::string content_fix;
  const std::string_view content_text = stored_text(content, content_fix);
  const StoredTail tail(*this);
  Writer out(32 + content_text.size() + tail.size());
  out.u64(16);
  for (std::uint8_t b : id.bytes()) out.u8(b);
  out.bytes(content_text);
  tail.write(out);
  return out.take();
}

std::size_t QueuedMessage::stored_size() const {
  std::string content_fix;
  return 32 + stored_text(content, content_fix).size() + StoredTail(*this).size();
}

void QueuedMessage::write_stored_bytes(std::span<std::uint8_t> out) const {
  std::string content_fix;
  const std::string_view content_text = stored_text(content, content_fix);
  const StoredTail tail(*this);
  ZENDRA_INVARIANT(out.size() == 32 + content_text.size() + tail.size(), "stored form needs a buffer of its size");
  SpanWriter writer(out);
  writer.u64(16);
  for (std::uint8_t b : id.bytes()) writer.u8(b);
  writer.bytes(content_text);
  tail.write(writer);
  ZENDRA_INVARIANT(writer.written() == out.size(), "stored form left part of its buffer unwritten");
}

std::vector<std::uint8_t> QueuedMessage::restate_stored_bytes(std::vector<std::uint8_t> stored,
                                                              const StoredContent& where) const {
  stored.resize(where.offset + where.size);
  const StoredTail tail(*this);
  Writer out(std::move(stored), tail.size());
  tail.write(out);
  return out.take();
}

common::Result<QueuedMessage, RecordError> QueuedMessage::from_stored_bytes(std::span<const std::uint8_t> bytes) {
  return decode_stored(bytes, nullptr);
}

common::Result<QueuedMessage, RecordError> QueuedMessage::from_stored_bytes_except_content(
    std::span<const std::uint8_t> bytes, StoredContent& where) {
  return decode_stored(bytes, &where);
}

common::Result<QueuedMessage, RecordError> QueuedMessage::decode_stored(std::span<const std::uint8_t> bytes,
                                                                        StoredContent* where) {
  Reader in(bytes);
  QueuedMessage record;

  ZENDRA_TRY_ASSIGN(std::uint64_t id_length, in.uint(8, "id length"));
  if (id_length != 16) {
    return error(RecordErrorKind::InvalidIdLength, "id length is " + std::to_string(id_length) + ", expected 16");
  }
  ZENDRA_TRY_ASSIGN(auto id_bytes, in.take(16, "id"));
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < 16; ++i) id[i] = id_bytes[i];
  record.id = common::Uuid(id);

  // The content is checked whether or not it is taken.
  ZENDRA_TRY_ASSIGN(std::string_view content, in.text_view("content"));
  if (where) {
    *where = StoredContent{in.position() - content.size(), content.size()};
  } else {
    record.content = std::string(content);
  }
  ZENDRA_TRY_ASSIGN(std::uint32_t state, in.variant("state", 6));
  record.state = static_cast<MessageState>(state);
  ZENDRA_TRY_ASSIGN(std::uint64_t attempts, in.uint(4, "attempts"));
  record.attempts = static_cast<std::uint32_t>(attempts);
  ZENDRA_TRY_ASSIGN(std::uint64_t max_attempts, in.uint(4, "max_attempts"));
  record.max_attempts = static_cast<std::uint32_t>(max_attempts);
  ZENDRA_TRY_ASSIGN(bool has_retry, in.tag("next_retry"));
  if (has_retry) {
    ZENDRA_TRY_ASSIGN(record.next_retry, in.time("next_retry"));
  }
  ZENDRA_TRY_ASSIGN(std::uint32_t priority, in.variant("priority", 4));
  record.priority = static_cast<MessagePriority>(priority);
  ZENDRA_TRY_ASSIGN(std::uint32_t source_type, in.variant("source_type", 3));
  record.source.source_type = static_cast<SourceType>(source_type);
  ZENDRA_TRY_ASSIGN(record.source.details, in.text("details"));
  ZENDRA_TRY_ASSIGN(record.created_at, in.time("created_at"));
  ZENDRA_TRY_ASSIGN(record.updated_at, in.time("updated_at"));
  ZENDRA_TRY_ASSIGN(bool has_error, in.tag("last_error"));
  if (has_error) {
    ZENDRA_TRY_ASSIGN(record.last_error, in.text("last_error"));
  }
  return record;
}

namespace {

// Writes the JSON form of `r` into `out`; `text` writes each of its three
// free texts (content, details, last error), so that `json_size` can count
// them without writing them.
template <typename Text>
void write_json(std::string& out, const QueuedMessage& r, Text text) {
  out += '{';
  json_key(out, "id");
  json_string(out, r.id.to_string());
  json_key(out, "content");
  text(out, r.content);
  json_key(out, "state");
  json_string(out, to_string(r.state));
  json_key(out, "attempts");
  out += std::to_string(r.attempts);
  json_key(out, "max_attempts");
  out += std::to_string(r.max_attempts);
  json_key(out, "next_retry");
  if (r.next_retry) {
    json_string(out, format_record_time(*r.next_retry));
  } else {
    out += "null";
  }
  json_key(out, "priority");
  json_string(out, to_string(r.priority));
  json_key(out, "source");
  out += "{\"source_type\":";
  json_string(out, to_string(r.source.source_type));
  out += ",\"details\":";
  text(out, r.source.details);
  out += '}';
  json_key(out, "created_at");
  json_string(out, format_record_time(r.created_at));
  json_key(out, "updated_at");
  json_string(out, format_record_time(r.updated_at));
  json_key(out, "last_error");
  if (r.last_error) {
    text(out, *r.last_error);
  } else {
    out += "null";
  }
  out += '}';
}

}  // namespace

std::size_t QueuedMessage::json_size() const {
  // The rest is short: it is written, with each free text as an empty
  // string, and the texts' escaped sizes are added.
  std::string rest;
  std::size_t texts = 0;
  write_json(rest, *this, [&texts](std::string& out, std::string_view text) {
    out += "\"\"";
    texts += common::escaped_size(text, common::Escapes::Json);
  });
  return rest.size() + texts;
}

std::string QueuedMessage::to_json() const {
  // Sized exactly: a large content's text is never copied into a buffer
  // that grows while it is written.
  std::string out;
  out.reserve(json_size());
  write_json(out, *this, [](std::string& out, std::string_view text) { json_string(out, text); });
  return out;
}

}  // namespace zendra
