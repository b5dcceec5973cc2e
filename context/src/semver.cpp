/*
 * Parses, prints and orders semantic versions. parse_semantic_version cuts the text from the back:
 * build part, pre-release, then the three numbers, and one malformed piece rejects the whole text.
 * compare_precedence relies on what parsing has ensured, above all that numeric pre-release
 * identifiers have no leading zeros. is_strictly_newer joins the two for a pair of version texts.
 */
#include "context/semver.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace context {

namespace {

// False for empty text, so parse_number rejects an empty part such as the middle of "1..2".
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0" is accepted and "01" is not. Signs and blanks already fail is_digits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;  // overflow
  }
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones of a
// pre-release may not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t dot = s.find('.');
    // Without a further dot, substr takes the rest. A trailing dot leaves an empty last part, so
    // "rc." is rejected.
    const std::string_view part = s.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return std::nullopt;
    }
    if (pre_release && is_digits(part) && part.size() > 1 && part[0] == '0') {
      return std::nullopt;
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) {
      return out;
    }
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // The build part goes first because it may contain "-": in "1.0.0+a-b" the dash must not start a
  // pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // The first dash separates, later ones belong to the identifier: "1.0.0-x-y" has the pre-release
  // "x-y".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  const std::size_t dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const std::size_t dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, dot1));
  const auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = parse_number(text.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    // The first identifier gets the part's own mark and the later ones a dot: "1.2.3-rc.1+5".
    s += (i == 0 ? "-" : ".") + pre_release[i];
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    s += (i == 0 ? "+" : ".") + build[i];
  }
  return s;
}

// Build identifiers are not compared, so an equal result does not mean that the two records are
// equal.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks any of its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // Orders two bools, with false below true: the side without a pre-release yields true and is
    // the greater one.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = is_digits(x);
    const bool yn = is_digits(y);
    // Digits are compared as text of equal length: "9" is below "10" by size, "10" below "12" by
    // characters.
    if (xn && yn) {
      // No leading zeros: a longer number is larger (no overflow either).
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters: "1" comes before "alpha".
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list is greater: "rc" comes before "rc.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

// A text that does not parse on either side gives false, as do equal versions, so neither counts
// as newer.
bool is_strictly_newer(std::string_view offered, std::string_view running) {
  const auto o = parse_semantic_version(offered);
  const auto r = parse_semantic_version(running);
  return o && r && compare_precedence(*o, *r) > 0;
}

}  // namespace context
