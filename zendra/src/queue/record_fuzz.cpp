// Feeds arbitrary bytes to the record decoder: it must never crash, and a
// record it accepts must survive another encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zendra/queue/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = zendra::QueuedMessage::from_stored_bytes(std::span(data, size));
  if (!decoded) return 0;
  auto again = zendra::QueuedMessage::from_stored_bytes(decoded->to_stored_bytes());
  if (!again || !(*again == *decoded)) std::abort();
  (void)decoded->to_json();
  return 0;
}
