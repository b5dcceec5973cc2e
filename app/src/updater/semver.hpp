// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) and their precedence.
//
// The updater offers a release only when its version is strictly newer than
// the running one, so an equal, older or unreadable version in a manifest
// (a replayed old manifest, say) never leads to an install. Parsing is
// strict: no leading zeros in numeric parts, no empty identifiers, no
// leading "v". Build metadata is kept but has no say in precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;

  // nullopt for anything that is not a semantic version.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// Precedence: -1, 0 or 1 (build metadata ignored).
int compare(const SemVer& a, const SemVer& b);

// Whether `offered` is strictly newer than `running`; false when either is
// not a semantic version.
bool is_newer(std::string_view offered, std::string_view running);

}  // namespace app::updater
