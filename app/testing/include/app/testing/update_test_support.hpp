// Test support for the updater: a file server over the tests' loopback HTTP
// server that serves fixed bodies by path (with a length, or chunked without
// one), helpers that run Debian's minisign and tar to make keys, signatures
// and packages, and one that runs a program for its output.
#pragma once

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

// The updater's tests also open sockets of their own.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zendra/testing/loopback_http_server.hpp"

namespace app::testing {

struct Served {
  std::string body;
  unsigned status = 200;
  bool chunked = false;    // no Content-Length: the client learns no total
  std::size_t pieces = 1;  // written in this many separate writes
  bool stall = false;      // after the first piece, send nothing more
};

class FileServer {
 public:
  // Listens on `address`, an IPv4 loopback address.
  explicit FileServer(const std::string& address = "127.0.0.1")
      : server_([this](const zendra::testing::HttpTestRequest& r) { return answer(r); }, address) {}
  void serve(const std::string& path, Served what) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(what);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::size_t requests_for(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

 private:
  zendra::testing::HttpTestReply answer(const zendra::testing::HttpTestRequest& request) {
    Served what{"not found", 404};
    {
      std::lock_guard lock(mutex_);
      ++hits_[request.target];
      if (auto it = files_.find(request.target); it != files_.end()) what = it->second;
    }
    zendra::testing::HttpTestReply reply;
    reply.status = what.status;
    reply.body = std::move(what.body);
    reply.chunked = what.chunked;
    reply.pieces = what.pieces;
    reply.stall = what.stall;
    reply.close = true;
    return reply;
  }

  mutable std::mutex mutex_;
  std::map<std::string, Served> files_;
  std::map<std::string, std::size_t> hits_;
  // Last, so it stops serving before the tables it reads go.
  zendra::testing::LoopbackHttpServer server_;
};

// Runs a program (no shell) with stdin from /dev/null; its exit status (or
// -1) and what it wrote to standard output.
inline std::pair<int, std::string> program_output(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    FILE* in = std::fopen("/dev/null", "r");
    if (in) ::dup2(::fileno(in), 0);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return {-1, text};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Runs a program (no shell) with stdin from /dev/null and returns its exit
// status, or -1.
inline int run_program(const std::vector<std::string>& argv) { return program_output(argv).first; }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes,
                       std::filesystem::perms mode = std::filesystem::perms(0755)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  std::filesystem::permissions(path, mode);
}

inline std::string base64_of(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair in `folder`, made by the minisign program.
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  static MinisignKey make(const std::filesystem::path& folder, const std::string& name) {
    MinisignKey k{folder / (name + ".pub"), folder / (name + ".key")};
    int rc =
        run_program({ZENDRA_MINISIGN, "-G", "-W", "-f", "-p", k.public_file.string(), "-s", k.secret_file.string()});
    if (rc != 0) throw std::runtime_error("minisign -G failed");
    return k;
  }
  // The context's form: the public-key file, base64 once more.
  std::string context_form() const { return base64_of(read_file(public_file)); }
  // The signature file's text for `file` (prehashed unless `legacy`), with
  // `trusted` as its trusted comment, or minisign's own ("timestamp:...
  // file:...") when it is empty.
  std::string sign(const std::filesystem::path& file, const std::string& trusted = "release",
                   bool legacy = false) const {
    auto sig = file.string() + ".minisig";
    std::vector<std::string> argv{ZENDRA_MINISIGN, "-S", "-s", secret_file.string(), "-m", file.string(), "-x", sig};
    if (!trusted.empty()) argv.insert(argv.end(), {"-t", trusted});
    if (legacy) argv.push_back("-l");
    if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
    return read_file(sig);
  }
};

// A tar (ustar) archive of the named files of `folder`, made by GNU tar.
inline std::string make_tar(const std::filesystem::path& folder, const std::vector<std::string>& names,
                            const std::string& format = "ustar") {
  auto out = folder / "package.tar";
  std::vector<std::string> argv{ZENDRA_TAR, "--format=" + format, "-cf", out.string(), "-C", folder.string()};
  for (auto& n : names) argv.push_back(n);
  if (run_program(argv) != 0) throw std::runtime_error("tar failed");
  return read_file(out);
}

}  // namespace app::testing
