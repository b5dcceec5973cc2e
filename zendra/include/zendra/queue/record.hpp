// The queue record: one received HL7 message and the state of its delivery,
// with its two encodings (the stored binary form kept in the queue table,
// and the JSON form the monitoring API returns).
//
// A record is a plain value. Every change reads a record, changes a copy and
// stores the whole record again, so nothing here is shared or locked; the
// functions keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"

namespace zendra {

// The stored form holds each variant's index, so the numbers are fixed.
enum class MessageState : std::uint32_t {
  Pending = 0,     // waiting for a worker
  Processing = 1,  // handed to a worker
  Retrying = 2,    // a delivery failed; waits until next_retry
  Completed = 3,   // delivered to every sink
  Failed = 4,      // attempts reached max_attempts
  Cancelled = 5,   // cancelled through the API
};

// Compared by index: Critical is the highest.
enum class MessagePriority : std::uint32_t { Low = 0, Normal = 1, High = 2, Critical = 3 };

enum class SourceType : std::uint32_t { Tcp = 0, File = 1, Api = 2 };

// "Pending", "Low", "Tcp", ...: the names the JSON form writes.
std::string_view to_string(MessageState state);
std::string_view to_string(MessagePriority priority);
std::string_view to_string(SourceType type);

struct MessageSource {
  SourceType source_type = SourceType::Tcp;
  // The peer address for Tcp, "file:" and the path for File.
  std::string details;

  bool operator==(const MessageSource&) const = default;
};

enum class RecordErrorKind : std::uint8_t {
  Truncated,        // fewer bytes left than a length, tag or integer needs
  InvalidIdLength,  // the id's length is not 16
  InvalidUtf8,      // a text is not UTF-8
  InvalidVariant,   // a variant index out of range
  InvalidTag,       // an option tag neither 0 nor 1
  InvalidTime,      // a time text that is no RFC 3339 date-time
};

// Why a stored value could not be read; `message` names the field and the
// cause.
struct RecordError {
  RecordErrorKind kind;
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const RecordError&) const = default;
};

// Where the content's bytes lie in a stored value.
struct StoredContent {
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct QueuedMessage {
  common::Uuid id;
  std::string content;  // the HL7 text as encoded at enqueue
  MessageState state = MessageState::Pending;
  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 0;
  std::optional<common::UtcTime> next_retry;
  MessagePriority priority = MessagePriority::Normal;
  MessageSource source;
  common::UtcTime created_at{};
  common::UtcTime updated_at{};
  std::optional<std::string> last_error;

  // The stored binary form (byte table in record.cpp). Never fails: a text
  // that is not UTF-8 is stored with each invalid byte replaced by U+FFFD,
  // so every stored record can be read back.
  std::vector<std::uint8_t> to_stored_bytes() const;
  // The same form written into `out`, which must be exactly
  // `stored_size()` bytes: a large record is encoded straight into the
  // place that stores it.
  std::size_t stored_size() const;
  void write_stored_bytes(std::span<std::uint8_t> out) const;
  // Reads a whole stored value. Bytes after the last field are ignored.
  static common::Result<QueuedMessage, RecordError> from_stored_bytes(std::span<const std::uint8_t> bytes);

  // A change of state needs no copy of a large text: the record but its
  // content, which is left empty, with `where` set to the content's place
  // in `bytes` (checked as `from_stored_bytes` checks it).
  static common::Result<QueuedMessage, RecordError> from_stored_bytes_except_content(
      std::span<const std::uint8_t> bytes, StoredContent& where);
  // `stored`, a stored form whose content lies at `where` (as found by
  // `from_stored_bytes_except_content`), with every field after the content
  // replaced by this record's, in its own buffer. This record's content is
  // not used.
  std::vector<std::uint8_t> restate_stored_bytes(std::vector<std::uint8_t> stored, const StoredContent& where) const;

  // One compact JSON object, keys in field order.
  std::string to_json() const;
  // The length of `to_json()`, found without writing the texts: what a
  // reader of a large record holds for its JSON form, known before it is
  // built.
  std::size_t json_size() const;

  // The table key: the id as 36 lower-case hexadecimal characters, 8-4-4-4-12.
  std::string key() const { return id.to_string(); }

  bool operator==(const QueuedMessage&) const = default;

 private:
  static common::Result<QueuedMessage, RecordError> decode_stored(std::span<const std::uint8_t> bytes,
                                                                  StoredContent* where);
};

// A record time as text: "YYYY-MM-DDTHH:MM:SS", then ".mmm", ".uuuuuu" or
// ".nnnnnnnnn" only when the nanoseconds are not zero (the shortest of these
// that is exact), then "Z".
std::string format_record_time(common::UtcTime time);
// Reads an RFC 3339 date-time; a numeric offset is converted to UTC.
std::optional<common::UtcTime> parse_record_time(std::string_view text);

}  // namespace zendra
