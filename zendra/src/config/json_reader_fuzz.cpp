// Fuzzes the JSON reader: any parsed JSON value either fails with a message
// or reads into a Config whose JSON form reads back into the same Config.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "zendra/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json value = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  auto config = zendra::Config::from_json_value(std::move(value));
  if (!config) {
    if (config.error().message.empty()) std::abort();
    return 0;
  }
  auto written = config->to_json_value();
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().message.c_str());
    std::abort();
  }
  auto back = zendra::Config::from_json_value(nlohmann::json::parse(written->dump()));
  if (!back || !(*back == *config)) {
    std::fprintf(stderr, "round trip changed the configuration: %s\n", written->dump().c_str());
    std::abort();
  }
  return 0;
}
