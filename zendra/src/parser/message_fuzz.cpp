// Feeds arbitrary bytes to the HL7 parser and checks that whatever parses
// encodes to a text that parses back to the same tree and the same text, and
// that the message text's parse agrees with the tree's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "roundtrip_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string failure = zendra::testing::roundtrip_failure(text);
  if (failure.empty()) failure = zendra::testing::message_text_failure(text);
  if (!failure.empty()) {
    std::fprintf(stderr, "round trip failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
