// Fuzzes the YAML reader: any text either fails with a message or reads into
// a Config whose YAML form reads back into the same Config.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "zendra/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = zendra::read_config_yaml(text);
  if (!config) {
    if (config.error().message.empty()) std::abort();
    return 0;
  }
  auto yaml = config->to_yaml();
  if (!yaml) {
    std::fprintf(stderr, "write failed: %s\n", yaml.error().message.c_str());
    std::abort();
  }
  auto back = zendra::read_config_yaml(*yaml);
  if (!back || !(*back == *config)) {
    std::fprintf(stderr, "round trip changed the configuration:\n%s\n", yaml->c_str());
    std::abort();
  }
  return 0;
}
