/*
 * Prints console lines to stdout or stderr, each ended by a newline and flushed at once; a Console
 * without a function for a stream drops that stream's lines.
 */
#include <cstdio>
#include <string>

#include "app/commands.hpp"

namespace app {

namespace {

void write_line(std::FILE* stream, std::string_view text) {
  // Text and newline go out in one fwrite, so lines from several threads do not mix.
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void Console::print(std::string_view line) const {
  if (out) out(line);
}

void Console::eprint(std::string_view line) const {
  if (err) err(line);
}

Console Console::standard() {
  return Console{[](std::string_view line) { write_line(stdout, line); },
                 [](std::string_view line) { write_line(stderr, line); }};
}

}  // namespace app
