/*
 * Builds the message texts of the configuration readers. The found_ functions phrase the value
 * that was met, and invalid_type and invalid_value join that phrase to the expected kind. The
 * remaining forms start from a key, a tag or a count. No function keeps state.
 */
#include "text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "common/debug_text.hpp"

namespace zendra::config_text {

std::string found_string(std::string_view text) { return "string " + common::debug_quoted(text); }

std::string found_integer(bool negative, std::uint64_t magnitude) {
  std::string out = "integer `";
  // Sign and magnitude come separately so that both -5, passed as (true, 5), and the largest
  // unsigned 64-bit value fit. Zero never gets a sign.
  if (negative && magnitude != 0) out += '-';
  out += std::to_string(magnitude);
  out += '`';
  return out;
}

std::string found_integer_text(std::string_view digits) { return "integer `" + std::string(digits) + "`"; }

std::string found_float(double value) {
  std::string text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value < 0 ? "-inf" : "inf";
  } else {
    char buf[64];
    // Without a precision to_chars gives the shortest text that reads back as the same double, so
    // 0.1 stays `0.1`.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    text.assign(buf, ec == std::errc{} ? end : buf);
    // A whole number still reads as a float: 7700.0, not 7700.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
  }
  return "floating point `" + text + "`";
}

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string unknown_variant(std::string_view tag) {
  return "unknown variant `" + std::string(tag) + "`, expected `" + std::string(kWebhookTag) + "`";
}

// The result serves as the expected part of invalid_length: "invalid length 3, expected struct
// Config with 7 elements".
std::string with_elements(std::string_view description, std::size_t count) {
  return std::string(description) + " with " + std::to_string(count) + " elements";
}

}  // namespace zendra::config_text
