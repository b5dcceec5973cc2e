// Version-4 UUIDs.
//
// The text form is 36 lower-case hexadecimal characters in the groups
// 8-4-4-4-12. `parse` also takes upper case, the 32-digit form without
// hyphens, braces around either, and the "urn:uuid:" prefix.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/random.hpp"

namespace common {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  static Uuid v4(Random& random);
  static Uuid v4();  // from the system random source
  static std::optional<Uuid> parse(std::string_view text);

  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace common
