// Texts shared by the configuration readers and writers: the descriptions
// of what a value should have been, the description of what stood there
// instead, the message forms built from them, and the UTF-8 check that the
// writers apply before they emit a text.
//
// Both readers must say the same thing about the same mistake, so every
// message text is built here and nowhere else. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace zendra::config_text {

// The four integer kinds. The machine-word kind has its own words although
// it holds 64 bits like the 64-bit kind: the key table tells them apart.
inline constexpr std::string_view kU16 = "an unsigned 16-bit integer";
inline constexpr std::string_view kU32 = "an unsigned 32-bit integer";
inline constexpr std::string_view kUsize = "an unsigned machine-word integer";
inline constexpr std::string_view kU64 = "an unsigned 64-bit integer";

inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kPath = "path string";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kFieldIdentifier = "field identifier";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";

inline constexpr std::string_view kConfig = "struct Config";
inline constexpr std::string_view kTcpConfig = "struct TcpConfig";
inline constexpr std::string_view kWatcherConfig = "struct WatcherConfig";
inline constexpr std::string_view kMshOverrides = "struct MshOverrides";
inline constexpr std::string_view kSinkConfig = "internally tagged enum SinkConfig";
inline constexpr std::string_view kWebhook = "struct variant SinkConfig::Webhook";
inline constexpr std::string_view kWorkerConfig = "struct WorkerConfig";
inline constexpr std::string_view kApiConfig = "struct ApiConfig";
inline constexpr std::string_view kLumoConfig = "struct LumoConfig";

// The one accepted value of a sink's "type" key.
inline constexpr std::string_view kWebhookTag = "webhook";

// What stood where another kind of value belonged.
std::string found_string(std::string_view text);  // string "..." with escapes
std::string found_integer(bool negative, std::uint64_t magnitude);
std::string found_integer_text(std::string_view digits);  // beyond 64 bits
std::string found_float(double value);
std::string found_bool(bool value);
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundSequence = "sequence";

// The message forms.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view tag);
// "struct variant SinkConfig::Webhook with 3 elements" and the like.
std::string with_elements(std::string_view description, std::size_t count);

inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";
inline constexpr std::string_view kInvalidUtf8Text = "text contains invalid UTF-8 characters";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using common::is_valid_utf8;

}  // namespace zendra::config_text
