// The pre-flight checks the embedded start runs: ports first, then folders.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/hosting/config_bootstrap.hpp"
#include "common/log.hpp"
#include "platform/testing/test_support.hpp"

namespace app {
namespace {
namespace fs = std::filesystem;
using platform::testing::TempDir;

// A TCP socket bound to `host` (IPv4 or IPv6 literal) on an ephemeral port.
class Socket {
 public:
  // Failure is kept for ok() rather than asserted, so a test can try "::1" on a machine without
  // IPv6 and skip. With `listening` false the port is only bound, which is enough to pick or hold
  // a number.
  Socket(const std::string& host, bool reuse, bool listening) {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The zeroed address leaves the port at 0, which makes bind() choose a free one; getsockname()
    // then reads the choice back into the same storage.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    // The chain stops at the first failure, and port_ is then left at 0.
    ok_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && (!listening || ::listen(fd_, 8) == 0);
    if (ok_) {
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
  }
  ~Socket() { close(); }
  // Resetting fd_ lets the destructor run after an early close without closing a descriptor number
  // that has since been given to something else. port_ is kept, so a test can release the port and
  // go on using its number.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// The temporary lives until the end of the return expression: the port is read first, then
// released, so the caller gets a number that nothing holds through this socket.
std::uint16_t free_port() { return Socket("127.0.0.1", false, false).port(); }

// True when a plain socket (without SO_REUSEADDR) can listen on the port:
// nothing, not even a probe's socket, holds it.
bool plainly_bindable(std::uint16_t port) {
  // Without SO_REUSEADDR the bind also fails while a closed connection on this port is still in
  // TIME_WAIT, which ARestartIsNotRefusedByConnectionsInTimeWait relies on to check its setup.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The iterator's own descriptor is counted too, so a single result means little; compare two
// counts, where that extra one cancels out.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

zendra::Config ports_only(std::uint16_t tcp, std::uint16_t api) {
  zendra::Config c;
  c.tcp.host = "127.0.0.1";
  c.tcp.port = tcp;
  c.api.host = "127.0.0.1";
  c.api.port = api;
  return c;
}

// The tests compare the whole message, so a change of wording in the check must be made here as
// well. The host is the one ports_only() sets.
std::string in_use(const char* which, std::uint16_t port) {
  return std::string(which) + " port 127.0.0.1:" + std::to_string(port) +
         " is already in use. Please close the application using this port or change the port in settings.";
}

TEST(Preflight, TakenPortsAreReportedInOrderAndNothingStaysBound) {
  struct Case {
    const char* name;
    bool tcp_taken;
    bool api_taken;
    const char* want_which;  // nullptr: passes
    // Expected number of "✗ Port " warnings. It stays 1 when both ports are taken, because the
    // check ends at the first one.
    std::size_t want_port_warnings;
  };
  const Case cases[] = {
      {"both free", false, false, nullptr, 0},
      {"TCP taken", true, false, "TCP", 1},
      {"API taken", false, true, "API", 1},
      // TCP is reported; the API port is not even probed.
      {"both taken", true, true, "TCP", 1},
  };
  for (const auto& c : cases) {
    Socket tcp_holder("127.0.0.1", false, true);
    Socket api_holder("127.0.0.1", false, true);
    // free_port() runs while both holders are still bound, so it cannot return a held number: in
    // the "TCP taken" case the API port is sure to differ from the taken one.
    std::uint16_t tcp = c.tcp_taken ? tcp_holder.port() : free_port();
    std::uint16_t api = c.api_taken ? api_holder.port() : free_port();
    if (!c.tcp_taken) tcp_holder.close();
    if (!c.api_taken) api_holder.close();

    // A fresh sink for each case keeps the warnings of earlier cases out of the count below.
    common::log::CaptureSink sink;
    // Counted after the unneeded holders are closed, so a difference after the check can only come
    // from the check itself, whether it passed or failed.
    const std::size_t fds_before = open_descriptors();
    auto checked = preflight_checks(ports_only(tcp, api));
    EXPECT_EQ(open_descriptors(), fds_before) << c.name;

    if (c.want_which == nullptr) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().text();
      EXPECT_TRUE(sink.contains("✓ All pre-flight checks passed"));
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().text(), in_use(c.want_which, std::string(c.want_which) == "TCP" ? tcp : api)) << c.name;
      EXPECT_FALSE(sink.contains("✓ All pre-flight checks passed"));
    }
    std::size_t warnings = 0;
    for (const auto& e : sink.events())
      if (e.level == common::log::Level::Warn && e.message.rfind("✗ Port ", 0) == 0) ++warnings;
    EXPECT_EQ(warnings, c.want_port_warnings) << c.name;
    // Only a port meant to be free is tried; a taken one is still held by its holder here and
    // would fail for that reason.
    if (!c.tcp_taken) {
      EXPECT_TRUE(plainly_bindable(tcp)) << c.name << ": the probe left the TCP port bound";
    }
    if (!c.api_taken) {
      EXPECT_TRUE(plainly_bindable(api)) << c.name << ": the probe left the API port bound";
    }
  }
}

TEST(Preflight, AnAddressThatCannotBeBoundIsNotReportedAsInUse) {
  struct Case {
    const char* tcp_host;
    const char* api_host;
    std::string want;
  };
  // One number does for both listeners, since the two hosts in each case differ and the expected
  // error is about the address, not the port.
  const std::uint16_t port = free_port();
  const std::string p = std::to_string(port);
  const Case cases[] = {
      // Not an address and not a name that resolves.
      {"999.1.1.1", "127.0.0.1", "TCP address 999.1.1.1:" + p + " cannot be used: "},
      // An address of another machine: EADDRNOTAVAIL.
      {"127.0.0.1", "192.0.2.1", "API address 192.0.2.1:" + p + " cannot be used: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    auto config = ports_only(port, port);
    config.tcp.host = c.tcp_host;
    config.api.host = c.api_host;
    auto checked = preflight_checks(config);
    ASSERT_FALSE(checked) << c.want;
    // Only the beginning must match: the first case leaves the reason after "cannot be used: "
    // open, while the second includes the system's text for it.
    EXPECT_EQ(checked.error().text().rfind(c.want, 0), 0u) << checked.error().text();
    EXPECT_EQ(checked.error().text().find("already in use"), std::string::npos);
  }
}

// The MLLP intake and the API on one port: each probe alone passes, but
// both listeners cannot have it where their addresses overlap (the same, or
// a wildcard beside another), and the start would fail after the intake had
// bound. Two different addresses of this machine may share a port.
TEST(Preflight, OnePortForBothListenersIsRefusedWhereTheirAddressesOverlap) {
  const bool have_v6 = Socket("::1", false, false).ok();
  // "::" covers the IPv4 addresses too unless the system keeps the two apart.
  std::string v6only;
  std::ifstream("/proc/sys/net/ipv6/bindv6only") >> v6only;
  const bool dual_stack = v6only != "1";
  struct Case {
    const char* tcp_host;
    const char* api_host;
    bool refused;
  };
  // "::" beside "::1" is refused whatever bindv6only says, as both are IPv6. The last two pairs
  // are distinct addresses with no wildcard, so they may share the port.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},  {"0.0.0.0", "127.0.0.1", true},  {"127.0.0.1", "0.0.0.0", true},
      {"::", "127.0.0.1", dual_stack},   {"127.0.0.1", "::", dual_stack}, {"::", "::1", true},
      {"127.0.0.1", "127.0.0.2", false}, {"::1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tcp_host) + " and " + c.api_host);
    // The hosts are joined so that one search for a colon finds an IPv6 literal on either side.
    if (!have_v6 && (std::string(c.tcp_host) + c.api_host).find(':') != std::string::npos) continue;
    const std::uint16_t port = free_port();
    auto config = ports_only(port, port);
    config.tcp.host = c.tcp_host;
    config.api.host = c.api_host;
    const std::size_t fds_before = open_descriptors();
    auto checked = preflight_checks(config);
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_TRUE(plainly_bindable(port)) << "the check left the port bound";
    if (!c.refused) {
      EXPECT_TRUE(checked) << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked);
    const std::string p = std::to_string(port);
    EXPECT_EQ(checked.error().text(), "TCP address " + std::string(c.tcp_host) + ":" + p + " and API address " +
                                          c.api_host + ":" + p +
                                          " overlap: the MLLP intake and the HTTP API cannot both listen there. "
                                          "Please give them different ports in settings.");
  }
  // Port 0 is the system's choice, a different one for each listener.
  EXPECT_TRUE(preflight_checks(ports_only(0, 0)));
}

TEST(Preflight, DisabledSectionsAreNotProbed) {
  // The port is both taken and shared by the two listeners, so with either reason for refusal at
  // hand, a pass shows that disabled sections are left out of both checks.
  Socket holder("127.0.0.1", false, true);
  auto config = ports_only(holder.port(), holder.port());
  config.tcp.enabled = false;
  config.api.enabled = false;
  common::log::CaptureSink sink;
  EXPECT_TRUE(preflight_checks(config));
  for (const auto& e : sink.events()) EXPECT_EQ(e.message.find("Port "), std::string::npos) << e.message;
}

TEST(PortProbe, ARestartIsNotRefusedByConnectionsInTimeWait) {
  // An earlier run's listener (SO_REUSEADDR, as Asio's acceptors set it)
  // that closed a connection first, leaving it in TIME_WAIT.
  std::uint16_t port = 0;
  {
    Socket listener("127.0.0.1", true, true);
    ASSERT_TRUE(listener.ok());
    port = listener.port();
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the listen queue, so connect() returns before
    // accept() is called and one thread can play both ends.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // TIME_WAIT stays with the end that closes first. The accepted socket has the listener's port
    // as its local port, so it must be closed before the client; the other way round the state
    // would sit on the client's port.
    int served = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served);
    ::close(client);
  }
  ASSERT_FALSE(plainly_bindable(port)) << "the setup should leave a connection in TIME_WAIT";
  // The same port that a plain bind has just been refused must pass here, so the probe has to
  // tolerate TIME_WAIT as the real listeners do.
  EXPECT_TRUE(check_port_available("127.0.0.1", port));
}

TEST(PortProbe, IPv6LiteralsAreResolvedApartFromThePort) {
  Socket holder("::1", false, true);
  if (!holder.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_FALSE(check_port_available("::1", holder.port()));
  EXPECT_FALSE(check_port_available("[::1]", holder.port()));
  std::uint16_t port = holder.port();
  holder.close();
  // The same literal passes once the holder is gone, which shows that the refusal above came from
  // the taken port and not from a failure to read the address.
  EXPECT_TRUE(check_port_available("::1", port));
  // The port is free by now, so this refusal comes from the name, whose ".invalid" ending is
  // reserved never to resolve.
  EXPECT_FALSE(check_port_available("no-such-host.invalid", port));
}

// Runs the pre-flight checks in a child process that has dropped root, since
// root may write anywhere. Returns the child's error text ("" on success).
std::string preflight_as_unprivileged(const zendra::Config& config) {
  // The child works on a copy of the memory, so its error text has to come back through a pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The order matters: once setuid() has given up root, the groups can no longer be changed. A
    // failed step exits with 3, which the status check in the parent reports; a run that is not
    // root skips all this.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto checked = preflight_checks(config);
    std::string text = checked ? "" : checked.error().text();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // The loop ends when no write end is open any more, which is why the parent closes its own copy
  // first. Reading before waitpid() keeps a child with a long text from blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An empty text alone could also come from a child that died before writing; the exit status
  // tells that apart from success.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return text;
}

TEST(Preflight, FoldersThatExistMustBeWritableByUs) {
  TempDir root;
  // Everyone may look inside; only root may write.
  fs::permissions(root.path(), fs::perms(0755));
  fs::path locked = root.path() / "locked";
  fs::create_directory(locked);
  // As root the folder stays 0755, and the child, no longer its owner, cannot write. Otherwise the
  // child is the owner itself, so the write bit has to go: 0555.
  fs::permissions(locked, fs::perms(::geteuid() == 0 ? 0755 : 0555));

  zendra::Config base;
  base.tcp.enabled = false;
  base.api.enabled = false;
  const std::string refused = "Directory '" + locked.string() + "' is not writable: Permission denied";

  zendra::Config data = base;
  data.lumo.data_dir = locked;
  EXPECT_EQ(preflight_as_unprivileged(data), refused);

  zendra::Config watch = base;
  watch.watcher.enabled = true;
  watch.watcher.directory = locked;
  EXPECT_EQ(preflight_as_unprivileged(watch), refused);

  // Folders that do not exist yet are left to the queue and the run task.
  zendra::Config missing = base;
  // The child could not create anything below `locked`, so the empty result shows that the check
  // neither creates missing folders nor tests their parent.
  missing.lumo.data_dir = locked / "queue";
  missing.watcher.enabled = true;
  missing.watcher.directory = locked / "inbox";
  EXPECT_EQ(preflight_as_unprivileged(missing), "");
}

}  // namespace
}  // namespace app
