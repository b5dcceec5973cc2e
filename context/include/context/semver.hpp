// Semantic versions ("MAJOR.MINOR.PATCH[-PRE][+BUILD]") and their order.
//
// The context parses its own version with this; the update check compares
// an offered version with it. Pure functions, any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, none when empty
  std::vector<std::string> build;        // build metadata, ignored by the order

  // Field-wise equality (build metadata included).
  bool operator==(const SemanticVersion&) const = default;
  std::string to_string() const;
};

// Strict parse: no leading zeros in numeric parts, no leading "v", no
// surrounding space. None when the text is not a semantic version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence order: numbers, then a pre-release sorts below its release,
// identifiers compared numerically or by ASCII; build metadata ignored.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// Whether `offered` is strictly newer than `running` by precedence; false
// when either is not a semantic version. The update check installs only
// such a version, so an equal, older or unreadable one never leads to an
// install.
bool is_strictly_newer(std::string_view offered, std::string_view running);

}  // namespace context
