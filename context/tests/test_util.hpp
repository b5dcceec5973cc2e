// Helpers shared by the context tests: files, folders and outside programs
// used as independent oracles (python3's hashlib, ImageMagick's convert).
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/test_support.hpp"

namespace context_test {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every regular file below `dist`, keyed by its asset path ("/a/b.js").
inline std::map<std::string, fs::path> files_below(const fs::path& dist) {
  std::map<std::string, fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.is_regular_file()) {
      out.emplace("/" + e.path().lexically_relative(dist).generic_string(), e.path());
    }
  }
  return out;
}

struct CommandResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
};

// Runs a shell command and returns its standard output and exit status.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.out.append(buffer, n);
  }
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

// A single-quoted shell word.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// The pixels of a PNG as ImageMagick decodes them: 8-bit RGBA, rows top down.
inline std::string convert_rgba(const fs::path& png) {
  return run_command("convert " + shell_quote(png.string()) + " -depth 8 RGBA:-").out;
}

// The content-security-policy hash source of each file, by python3's hashlib.
inline std::map<std::string, std::string> python_hash_sources(const std::map<std::string, fs::path>& files) {
  std::string script =
      "import base64,hashlib,sys\n"
      "for p in sys.argv[1:]:\n"
      "    d = hashlib.sha256(open(p,'rb').read()).digest()\n"
      "    print(\"'sha256-\" + base64.b64encode(d).decode() + \"'\")\n";
  std::string command = "python3 -c " + shell_quote(script);
  for (const auto& [path, file] : files) {
    command += " " + shell_quote(file.string());
  }
  const std::string out = run_command(command).out;
  std::map<std::string, std::string> hashes;
  std::size_t start = 0;
  for (const auto& [path, file] : files) {
    const std::size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      break;
    }
    hashes.emplace(path, out.substr(start, end - start));
    start = end + 1;
  }
  return hashes;
}

// A fresh, empty folder under the temporary folder; removed by the destructor.
using TempDir = platform::testing::TempDir;

}  // namespace context_test
