/*
 * Cuts one MLLP message out of a byte stream that arrives in arbitrary pieces, and wraps outgoing
 * text in the same framing. The reader drops bytes until the start marker, gathers content across
 * calls of feed, and ends in a complete or an error state, after which it takes no more bytes. A
 * caller may ask for the buffer size a piece will need before feeding it, and moves the content
 * out once the frame is complete.
 */
#include "zendra/server/mllp.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace zendra::server {

namespace {
constexpr std::string_view kTarget = "zendra::server::mllp";
constexpr std::string_view kEndMarkers = "\x1c\r";
}  // namespace

MllpFrameReader::Step MllpFrameReader::fail(std::string message, std::size_t consumed) {
  state_ = State::Error;
  error_ = common::Error{std::move(message)};
  buffer_.clear();
  buffer_.shrink_to_fit();
  return {FrameStatus::Error, consumed};
}

MllpFrameReader::Step MllpFrameReader::feed(std::string_view input) {
  std::size_t consumed = 0;
  if (state_ == State::SeekingStart) {
    auto start = input.find(kStartBlock);
    // Bytes before the marker count as consumed but are not stored, so junk costs no memory.
    if (start == std::string_view::npos) return {FrameStatus::NeedMore, input.size()};
    common::log::trace(kTarget, "Found MLLP start marker (VT)");
    state_ = State::Content;
    consumed = start + 1;
    input.remove_prefix(consumed);
  }
  if (state_ == State::Complete) return {FrameStatus::Complete, 0};
  if (state_ == State::Error) return {FrameStatus::Error, 0};
  // The checks below read the first and last byte, so a piece that ended right at the start marker
  // must stop here.
  if (input.empty()) return {FrameStatus::NeedMore, consumed};

  // The end markers may straddle two reads.
  if (!buffer_.empty() && buffer_.back() == kEndBlock && input.front() == kCarriageReturn) {
    // The last call stored this 0x1C as content; now that its 0x0D is here it proves to be a
    // marker and comes out again.
    buffer_.pop_back();
    state_ = State::Complete;
    common::log::trace(kTarget, "Found MLLP end markers (FS+CR)");
    return {FrameStatus::Complete, consumed + 1};
  }
  auto end = input.find(kEndMarkers);
  if (end != std::string_view::npos) {
    // With a cap of 8 and 5 bytes stored, markers at offset 3 pass and at offset 4 fail.
    if (buffer_.size() + end > max_content_) {
      return fail(fmt::format("MLLP frame larger than {} bytes", max_content_), consumed + end);
    }
    buffer_.append(input.substr(0, end));
    state_ = State::Complete;
    common::log::trace(kTarget, "Found MLLP end markers (FS+CR)");
    return {FrameStatus::Complete, consumed + end + 2};
  }
  // Content so far may end in a 0x1C whose 0x0D has not arrived: the cap
  // leaves room for that one byte.
  auto size = buffer_.size() + input.size();
  // With a cap of 8, nine bytes pass only if the ninth is 0x1C; ten fail whatever they end in.
  if (size > max_content_ + 1 || (size == max_content_ + 1 && input.back() != kEndBlock)) {
    return fail(fmt::format("MLLP frame larger than {} bytes", max_content_), consumed + input.size());
  }
  buffer_.append(input);
  return {FrameStatus::NeedMore, consumed + input.size()};
}

std::size_t MllpFrameReader::capacity_for(std::size_t more) const {
  // Content never grows past the cap (plus a 0x1C waiting for its 0x0D).
  const std::size_t needed = std::min(buffer_.size() + more, max_content_ + 1);
  if (needed <= buffer_.capacity()) return buffer_.capacity();
  // Doubling keeps the copies few: capacity 100 with 120 needed gives 200, or the cap plus one if
  // that is less.
  return std::max(needed, std::min(buffer_.capacity() * 2, max_content_ + 1));
}

common::Error MllpFrameReader::end_of_stream() const {
  if (state_ == State::SeekingStart) return common::Error{"Connection closed before VT marker"};
  return common::Error{"Connection closed before FS+CR markers"};
}

common::Result<std::string> MllpFrameReader::take_message() {
  ZENDRA_INVARIANT(state_ == State::Complete, "MLLP message taken before its frame was complete");
  // Checked on the whole content, since a character may be split between two reads.
  if (auto invalid = describe_invalid_utf8(buffer_)) {
    return common::unexpected(common::Error{"Invalid UTF-8 in MLLP message: " + *invalid});
  }
  common::log::trace(kTarget, "Extracted MLLP message content", {{"message_length", buffer_.size()}});
  // The content is moved out while the state stays Complete, so a message can be taken only once.
  return std::move(buffer_);
}

std::string mllp_frame(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 3);
  frame.push_back(kStartBlock);
  frame.append(text);
  frame.push_back(kEndBlock);
  frame.push_back(kCarriageReturn);
  return frame;
}

std::optional<std::string> describe_invalid_utf8(std::string_view bytes) {
  const auto invalid = common::find_invalid_utf8(bytes);
  if (!invalid) return std::nullopt;
  if (invalid->incomplete()) return fmt::format("incomplete utf-8 byte sequence from index {}", invalid->position);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", invalid->length, invalid->position);
}

}  // namespace zendra::server
