// A text as a YAML double-quoted scalar, for configuration files laid out
// by hand (see yaml_double_quoted in zendra/config.hpp).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "zendra/config.hpp"

namespace zendra {

// Only what YAML requires or what would not survive a reader is escaped:
// the quote, the backslash, control characters, the Unicode line breaks,
// the byte-order mark and the two non-characters U+FFFE and U+FFFF, which
// a YAML reader refuses to find as they are.
std::optional<std::string> yaml_double_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto cp = common::decode_utf8(text, i);
    if (!cp) return std::nullopt;
    switch (*cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (*cp < 0x20 || *cp == 0x7F || (*cp >= 0x80 && *cp < 0xA0) || *cp == 0xFEFF || *cp == 0xFFFE ||
            *cp == 0xFFFF) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, *cp <= 0xFF ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(*cp));
          out += escaped;
        } else {
          common::append_utf8(out, *cp);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zendra
