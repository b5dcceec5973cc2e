// MLLP framing: the reader that finds one frame in a byte stream, and the
// writer's framing of an answer.
//
// A frame, in both directions:
//
//   OFFSET  SIZE  MEANING
//   0       1     0x0B (VT), start of block
//   1       n     the message text, UTF-8, HL7 segments separated by CR
//   1+n     2     0x1C (FS) then 0x0D (CR), end of block
//
// There is no length field. `MllpFrameReader` is a parser that never touches
// I/O: it is fed whatever bytes arrived and answers "need more", "complete"
// or "error", so it is tested by splitting input at every offset. Bytes
// before the start byte are skipped; 0x0B and a 0x1C not followed by 0x0D
// inside the content are content. The content is capped (by default at
// `kMaxFrameContent`, 64 MiB, zendra/memory.hpp) so that a peer cannot make
// the broker buffer without end.
//
// Thread-safety: a reader belongs to one connection task at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "zendra/memory.hpp"

namespace zendra::server {

inline constexpr char kStartBlock = 0x0B;
inline constexpr char kEndBlock = 0x1C;
inline constexpr char kCarriageReturn = 0x0D;

enum class FrameStatus : std::uint8_t { NeedMore, Complete, Error };

class MllpFrameReader {
 public:
  explicit MllpFrameReader(std::size_t max_content = kMaxFrameContent) : max_content_(max_content) {}

  struct Step {
    FrameStatus status;
    // Bytes of the input taken; after Complete the rest belongs to no frame
    // of this connection and is never looked at.
    std::size_t consumed;
  };

  // Feeds the next bytes of the stream. Once the status is Complete or
  // Error, further calls take nothing and repeat it.
  Step feed(std::string_view input);

  // The error to report when the stream ends before the frame did:
  // "Connection closed before VT marker" or "Connection closed before FS+CR
  // markers".
  common::Error end_of_stream() const;

  // After Error: what went wrong.
  const common::Error& error() const { return error_; }

  // After Complete: the message text, strictly checked as UTF-8 ("Invalid
  // UTF-8 in MLLP message: {}" names the first invalid sequence).
  common::Result<std::string> take_message();

  // Memory control for the caller, which charges a shared budget for the
  // buffer: the capacity the buffer needs to take `more` bytes (its own when
  // they fit, else at least double, never beyond the content cap), and a
  // reserve of that capacity, so that `feed` does not grow it further.
  std::size_t capacity() const { return buffer_.capacity(); }
  std::size_t capacity_for(std::size_t more) const;
  void reserve(std::size_t capacity) { buffer_.reserve(capacity); }

 private:
  enum class State : std::uint8_t { SeekingStart, Content, Complete, Error };

  Step fail(std::string message, std::size_t consumed);

  std::size_t max_content_;
  State state_ = State::SeekingStart;
  std::string buffer_;
  common::Error error_;
};

// The frame of `text`: 0x0B, the text's bytes, 0x1C, 0x0D (text length + 3).
std::string mllp_frame(std::string_view text);

// The description of the first invalid UTF-8 sequence in `bytes`, or none
// when they are well-formed: "invalid utf-8 sequence of {n} bytes from index
// {i}" or "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> describe_invalid_utf8(std::string_view bytes);

}  // namespace zendra::server
