// Test support for the updater: a loopback HTTP server that serves fixed
// bodies by path (with a length, or chunked without one), and helpers that
// run Debian's minisign and tar to make keys, signatures and packages.
#pragma once

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace app::testing {

// Describes how the server answers requests for one path.
struct Served {
  std::string body;
  unsigned status = 200;
  bool chunked = false;    // no Content-Length: the client learns no total
  std::size_t pieces = 1;  // written in this many separate writes
  // Takes effect inside the loop that writes the body, so an empty body never stalls.
  bool stall = false;      // after the first piece, send nothing more
};

// Runs its own io_context on one background thread, where connections are accepted and answered as
// coroutines. The test's thread calls serve and requests_for meanwhile, so both maps are touched
// only under mutex_.
class FileServer {
 public:
  // Port 0 lets the system pick a free port, which url reads back. The accept loop is spawned
  // before the thread starts, because run() returns at once when it has no work.
  FileServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even while a stalled answer waits on its timer; without it the join
  // would wait too. The join must finish before the members that the thread uses are destroyed.
  ~FileServer() {
    io_.stop();
    thread_.join();
  }
  // Replaces what the path served before. An answer already under way goes on with its own copy.
  void serve(const std::string& path, Served what) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(what);
  }
  // The path follows the port directly, so it needs its leading slash.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // Paths that are not served are counted too, since a request is counted before its path is
  // looked up.
  std::size_t requests_for(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(
          co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
      if (ec) co_return;
      // Each connection gets a coroutine of its own, so a stalled answer does not hold up the next
      // client. The shared pointer keeps the socket alive until that answer ends.
      boost::asio::co_spawn(io_, answer(socket), boost::asio::detached);
    }
  }
  // Answers one request and then ends the connection. Only the request's first two words are used.
  boost::asio::awaitable<void> answer(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
    using boost::asio::redirect_error;
    using boost::asio::use_awaitable;
    boost::system::error_code ec;
    boost::asio::streambuf head;
    co_await boost::asio::async_read_until(*socket, head, "\r\n\r\n", redirect_error(use_awaitable, ec));
    if (ec) co_return;
    std::istream in(&head);
    std::string method, path;
    in >> method >> path;
    Served what{"not found", 404};
    {
      // The lock covers only the count and the copy and is released before the writes, as no mutex
      // should be held across a co_await. The request is counted before any byte is sent, so a
      // client that has a response finds it counted.
      std::lock_guard lock(mutex_);
      ++hits_[path];
      if (auto it = files_.find(path); it != files_.end()) what = it->second;
    }
    std::string response = "HTTP/1.1 " + std::to_string(what.status) + " Test\r\nConnection: close\r\n";
    response += what.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                             : "Content-Length: " + std::to_string(what.body.size()) + "\r\n\r\n";
    co_await boost::asio::async_write(*socket, boost::asio::buffer(response),
                                      redirect_error(use_awaitable, ec));
    // Divides rounding up: 10 bytes in 3 pieces give 4, 4 and 2. The size is at least 1, so the
    // loop moves on; 2 bytes in 5 pieces make just two writes.
    std::size_t piece = std::max<std::size_t>(
        1, (what.body.size() + what.pieces - 1) / std::max<std::size_t>(1, what.pieces));
    for (std::size_t at = 0; at < what.body.size() && !ec; at += piece) {
      std::string part = what.body.substr(at, piece);
      // A chunk is its length in hexadecimal, a line end, the data and a line end, so 26 bytes
      // start with "1a".
      if (what.chunked) {
        std::ostringstream size;
        size << std::hex << part.size();
        part = size.str() + "\r\n" + part + "\r\n";
      }
      co_await boost::asio::async_write(*socket, boost::asio::buffer(part),
                                        redirect_error(use_awaitable, ec));
      // Waits with the socket open, so the client sees neither more data nor an end of the
      // connection.
      if (what.stall) {
        boost::asio::steady_timer timer(io_, std::chrono::hours(1));
        co_await timer.async_wait(redirect_error(use_awaitable, ec));
        co_return;
      }
    }
    // A chunk of length zero tells the client that the body is complete.
    if (what.chunked && !ec)
      co_await boost::asio::async_write(*socket, boost::asio::buffer(std::string("0\r\n\r\n")),
                                        redirect_error(use_awaitable, ec));
    socket->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Served> files_;
  std::map<std::string, std::size_t> hits_;
};

// Runs a program (no shell) with stdin from /dev/null and returns its exit
// status, or -1.
inline int run_program(const std::vector<std::string>& argv) {
  // The child replaces itself with the program. execv takes args[0] as a path and does not search
  // PATH; if it fails, the child exits with 127.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    // execv wants non-const pointers. They point into argv's strings, which the child has in its
    // own copy of the memory.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    FILE* in = std::fopen("/dev/null", "r");
    FILE* out = std::fopen("/dev/null", "w");
    // Standard error stays as it is, so the program's complaints still reach the test's output.
    if (in) ::dup2(::fileno(in), 0);
    if (out) ::dup2(::fileno(out), 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // A program ended by a signal has no exit status and also gives -1.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty text, with no error.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes,
                       std::filesystem::perms mode = std::filesystem::perms(0755)) {
  // The temporary stream is closed at the end of this statement, so the bytes are written before
  // the mode changes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  std::filesystem::permissions(path, mode);
}

inline std::string base64_of(const std::string& bytes) {
  // The length libsodium gives counts the closing NUL: 3 bytes need 5 characters here, and the
  // resize below brings them to 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair in `folder`, made by the minisign program.
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  static MinisignKey make(const std::filesystem::path& folder, const std::string& name) {
    MinisignKey k{folder / (name + ".pub"), folder / (name + ".key")};
    // -W makes a key without a password, so nothing is asked for on the empty standard input, and
    // -f overwrites an earlier pair of the same name.
    int rc = run_program(
        {ZENDRA_MINISIGN, "-G", "-W", "-f", "-p", k.public_file.string(), "-s", k.secret_file.string()});
    if (rc != 0) throw std::runtime_error("minisign -G failed");
    return k;
  }
  // The context's form: the public-key file, base64 once more.
  std::string context_form() const { return base64_of(read_file(public_file)); }
  // The signature file's text for `file` (prehashed unless `legacy`).
  std::string sign(const std::filesystem::path& file, const std::string& trusted = "release",
                   bool legacy = false) const {
    // The signature lands next to the file, so signing the same file again replaces it.
    auto sig = file.string() + ".minisig";
    std::vector<std::string> argv{
        ZENDRA_MINISIGN, "-S", "-s", secret_file.string(), "-m", file.string(), "-x", sig, "-t", trusted};
    if (legacy) argv.push_back("-l");
    if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
    return read_file(sig);
  }
};

// A tar (ustar) archive of the named files of `folder`, made by GNU tar.
inline std::string make_tar(const std::filesystem::path& folder, const std::vector<std::string>& names,
                            const std::string& format = "ustar") {
  auto out = folder / "package.tar";
  // -C makes tar look the names up inside the folder, so the entries carry no folder in their
  // names.
  std::vector<std::string> argv{ZENDRA_TAR, "--format=" + format, "-cf", out.string(), "-C", folder.string()};
  for (auto& n : names) argv.push_back(n);
  if (run_program(argv) != 0) throw std::runtime_error("tar failed");
  return read_file(out);
}

}  // namespace app::testing
