/*
 * Writes and parses the text that describes a signed release, and decides whether such a release
 * may be installed. Parsing accepts one exact layout and yields three plain values. The two checks
 * then compare these values with the manifest's offer, with the running program and with a version
 * installed earlier, and their errors name both sides of the mismatch.
 */
#include "release.hpp"

#include <array>

#include "context/semver.hpp"

namespace app::updater {
namespace {

constexpr std::string_view kWord = "zendra-release";
// The order matters: the index of a field here is its index in the parsed values, which fill
// SignedRelease by position.
constexpr std::array<std::string_view, 3> kFields = {"version=", "target=", "arch="};

common::Error err(std::string text) { return common::Error{std::move(text)}; }

// A space is not allowed, since it is what ends a value in the comment.
bool plain_value(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string release_comment(const SignedRelease& release) {
  return std::string(kWord) + " version=" + release.version + " target=" + release.target + " arch=" + release.arch;
}

common::Result<SignedRelease> parse_release_comment(std::string_view comment) {
  auto refuse = [&] {
    return common::unexpected(
        err("the signature's trusted comment \"" + std::string(comment) +
            "\" does not describe a release (\"zendra-release version=... target=... arch=...\")"));
  };
  std::array<std::string, 3> values;
  std::string_view rest = comment;
  if (!rest.starts_with(kWord)) return refuse();
  rest.remove_prefix(kWord.size());
  // Each turn consumes one space, a field name and its value. From " version=0.2.0 target=linux
  // arch=x86_64" the first turn takes 0.2.0 and leaves " target=linux arch=x86_64".
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!rest.starts_with(' ')) return refuse();
    rest.remove_prefix(1);
    if (!rest.starts_with(kFields[i])) return refuse();
    rest.remove_prefix(kFields[i].size());
    // For the last field there is no further space, so find gives npos and substr takes all that
    // is left.
    std::string_view value = rest.substr(0, rest.find(' '));
    if (!plain_value(value)) return refuse();
    values[i] = std::string(value);
    rest.remove_prefix(value.size());
  }
  // Even a single trailing space is left over here and refuses the comment.
  if (!rest.empty()) return refuse();
  return SignedRelease{values[0], values[1], values[2]};
}

common::Result<void> check_release(const SignedRelease& release, std::string_view manifest_version,
                                   const ReleaseRule& rule) {
  // The texts must match exactly, so 1.0.0 and 1.0.0+a count as different here although build
  // metadata has no say in precedence.
  if (release.version != manifest_version)
    return common::unexpected(err("the release is signed as version " + release.version + ", but the manifest offers " +
                                  std::string(manifest_version)));
  if (release.target != rule.target || release.arch != rule.arch)
    return common::unexpected(err("the release is signed for " + release.target + " " + release.arch +
                                  ", but this program runs on " + std::string(rule.target) + " " +
                                  std::string(rule.arch)));
  if (!context::is_strictly_newer(release.version, rule.running_version))
    return common::unexpected(err("the signed version " + release.version + " is not newer than the running version " +
                                  std::string(rule.running_version)));
  return common::ok();
}

common::Result<void> check_newer_than_installed(const SignedRelease& release, std::string_view installed) {
  if (!context::is_strictly_newer(release.version, installed))
    return common::unexpected(err("the signed version " + release.version + " is not newer than version " +
                                  std::string(installed) +
                                  ", which was installed in this run; restart the application to run it"));
  return common::ok();
}

}  // namespace app::updater
