// Shows a Config in test failures as its JSON form instead of raw bytes.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

#include "zendra/config.hpp"

namespace zendra {

inline void PrintTo(const Config& c, std::ostream* os) {
  auto j = c.to_json_value();
  *os << (j ? j->dump() : "<" + j.error().message + ">");
}

}  // namespace zendra
