// Test helper: a TCP listener of another user. A forked child drops to the
// given user (when we are root), listens on an address and port (0: one the
// system picks), and answers every connection with a fixed reply once it
// has read the request head (up to a blank line). It plays the program of
// another local user that holds a port first. The child is killed when the
// object goes, and dies with the test process.
//
// The test process may have other threads when it forks, so the child uses
// async-signal-safe calls only; everything it needs is made before the fork.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform::testing {

class ForeignListener {
 public:
  ForeignListener(const std::string& address, std::uint16_t port, uid_t uid, std::string reply)
      : reply_(std::move(reply)) {
    sockaddr_storage where{};
    socklen_t size = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      family = AF_INET6;
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      size = sizeof *v6;
    } else {
      error_ = "not an address: " + address;
      return;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      serve(report[1], parent, family, where, size, uid);
    }
    ::close(report[1]);
    Report got{};
    ssize_t n;
    while ((n = ::read(report[0], &got, sizeof got)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n != static_cast<ssize_t>(sizeof got))
      error_ = "the listener's child ended before it listened";
    else if (got.error != 0)
      error_ = std::string(got.step) + ": " + std::strerror(got.error);
    else
      port_ = got.port;
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  ~ForeignListener() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Empty once the child listens; otherwise what failed.
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }

 private:
  struct Report {
    int error;
    std::uint16_t port;
    char step[16];
  };

  [[noreturn]] void serve(int report_fd, pid_t parent, int family, const sockaddr_storage& where, socklen_t size,
                          uid_t uid) const {
    Report report{};
    auto fail = [&](const char* step) {
      report.error = errno != 0 ? errno : EINVAL;
      std::strncpy(report.step, step, sizeof report.step - 1);
      (void)!::write(report_fd, &report, sizeof report);
      ::_exit(1);
    };
    if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
      fail("setuid");
    // Set after the change of user, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) fail("socket");
    int on = 1;
    int off = 0;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&where), size) != 0) fail("bind");
    if (::listen(listener, 16) != 0) fail("listen");
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) fail("getsockname");
    report.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    (void)!::write(report_fd, &report, sizeof report);
    ::close(report_fd);
    for (;;) {
      int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      char head[4096];
      std::size_t got = 0;
      while (got < sizeof head) {
        ssize_t n = ::read(client, head + got, sizeof head - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (ends_head(head, got)) break;
      }
      (void)!::write(client, reply_.data(), reply_.size());
      ::close(client);
    }
  }

  static bool ends_head(const char* data, std::size_t size) {
    for (std::size_t i = 3; i < size; ++i)
      if (data[i - 3] == '\r' && data[i - 2] == '\n' && data[i - 1] == '\r' && data[i] == '\n') return true;
    return false;
  }

  std::string reply_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
};

// An HTTP/1.1 200 answer with a JSON body that closes the connection.
inline std::string http_json_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace platform::testing
