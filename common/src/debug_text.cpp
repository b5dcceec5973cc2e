/*
 * Puts text in double quotes, with inner quotes, backslashes and control bytes escaped in Debug
 * form.
 */
#include "common/debug_text.hpp"

#include "common/escape.hpp"

namespace common {

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, Escapes::Debug);
  out += '"';
  return out;
}

}  // namespace common
