// Where the application's printed progress lines go: the launch of the
// broker, the database reset and the update check print through a `Console`.
//
// `Console::standard()` writes each line to standard output or standard
// error with a line feed added and flushes it; tests put recording
// functions in its place. An empty function drops its lines.
//
// Thread-safety: a `Console` is copied into each task that prints; its
// functions must be callable from any thread (the standard ones are).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace app {

struct Console {
  std::function<void(std::string_view line)> out;
  std::function<void(std::string_view line)> err;

  void print(std::string_view line) const {
    if (out) out(line);
  }
  void eprint(std::string_view line) const {
    if (err) err(line);
  }
  static Console standard();
};

namespace detail {

// One whole line, flushed, so that lines of several tasks never interleave
// inside a line and none waits in a buffer.
inline void write_console_line(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace detail

inline Console Console::standard() {
  return Console{[](std::string_view line) { detail::write_console_line(stdout, line); },
                 [](std::string_view line) { detail::write_console_line(stderr, line); }};
}

}  // namespace app
