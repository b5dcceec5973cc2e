// Private to the parser: splitting a text on one separator character.
#pragma once

#include <cstddef>
#include <string_view>

namespace zendra::detail {

// Hands every piece of `text` between occurrences of `separator` to `take`,
// in order, keeping empty pieces (also a trailing one after a final
// separator). There is always at least one piece.
template <typename Take>
void split(std::string_view text, char separator, Take&& take) {
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      take(text.substr(start));
      return;
    }
    take(text.substr(start, at - start));
    start = at + 1;
  }
}

// The number of pieces `split` hands over: one more than the separators.
inline std::size_t piece_count(std::string_view text, char separator) {
  std::size_t count = 1;
  for (char c : text) count += c == separator;
  return count;
}

}  // namespace zendra::detail
