#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/log.hpp"

namespace app::shell {
namespace {

constexpr std::string_view kTarget = "app_lib::single_instance";
constexpr int kAttempts = 40;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::string errno_text(int error) { return std::strerror(error); }

// The abstract address: a leading NUL, then the name (no terminator).
std::pair<sockaddr_un, socklen_t> abstract_address(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)};
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Hands this launch to the running process over a connected socket.
HandedOver hand_over(int fd, const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     std::chrono::milliseconds ack_wait) {
  nlohmann::json message = {{"args", args}, {"cwd", cwd.string()}};
  send_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  ::shutdown(fd, SHUT_WR);
  HandedOver outcome;
  if (wait_readable(fd, ack_wait)) {
    char ack = 0;
    outcome.acknowledged = ::recv(fd, &ack, 1, 0) == 1 && ack == '1';
  }
  return outcome;
}

}  // namespace

std::string instance_socket_name(std::string_view identifier, unsigned uid) {
  return std::string(identifier) + "-" + std::to_string(uid);
}

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

int SingleInstanceGuard::accept_pending(const std::function<void()>& on_second_instance) {
  int handled = 0;
  for (;;) {
    int peer = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return handled;  // EAGAIN: nothing more waits
    }
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    bool ours = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::getuid();
    if (!ours) {
      common::log::warn(kTarget, "Ignored a second launch of another user",
                        {{"uid", static_cast<std::int64_t>(credentials.uid)}});
      ::close(peer);
      continue;
    }
    // The second launch's command line and working directory are not used:
    // whatever has arrived is drained unread, so the close is orderly.
    char sink[4096];
    for (int rounds = 0; rounds < 16 && ::recv(peer, sink, sizeof(sink), 0) > 0; ++rounds) {
    }
    on_second_instance();
    ++handled;
    send_all(peer, "1");
    ::close(peer);
  }
}

common::Result<InstanceClaim> claim_single_instance(const std::string& name, const std::vector<std::string>& args,
                                                    const std::filesystem::path& cwd,
                                                    std::chrono::milliseconds ack_wait) {
  auto [address, length] = abstract_address(name);
  int last_error = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
      return common::unexpected(common::Error{"Failed to create the single-instance socket: " + errno_text(errno)});
    }
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      if (::listen(listener, 16) == 0) return InstanceClaim(SingleInstanceGuard(listener));
      last_error = errno;
      ::close(listener);
      return common::unexpected(
          common::Error{"Failed to listen on the single-instance socket: " + errno_text(last_error)});
    }
    last_error = errno;
    ::close(listener);
    if (last_error != EADDRINUSE) {
      return common::unexpected(common::Error{"Failed to bind the single-instance socket: " + errno_text(last_error)});
    }
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) {
      return common::unexpected(common::Error{"Failed to create the single-instance socket: " + errno_text(errno)});
    }
    if (::connect(client, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      HandedOver outcome = hand_over(client, args, cwd, ack_wait);
      ::close(client);
      return InstanceClaim(outcome);
    }
    // The running process is between bind and listen, or just ending: try
    // both steps again shortly.
    last_error = errno;
    ::close(client);
    std::this_thread::sleep_for(kRetryPause);
  }
  return common::unexpected(common::Error{"Failed to reach the running instance: " + errno_text(last_error)});
}

}  // namespace app::shell
