#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "platform/dirs.hpp"
#include "platform/unique_fd.hpp"

namespace app::shell {
namespace {

constexpr std::string_view kTarget = "app_lib::single_instance";
constexpr auto kRetryPause = std::chrono::milliseconds(50);
using Clock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::strerror(error); }

common::Error failure(std::string text) { return common::Error{std::move(text)}; }

std::string wait_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// The abstract address: a leading NUL, then the name (no terminator).
SocketAddress abstract_address(const std::string& name) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::size_t length = std::min(name.size(), sizeof(out.address.sun_path) - 1);
  std::memcpy(out.address.sun_path + 1, name.data(), length);
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  return out;
}

std::filesystem::path socket_path(const InstanceAddress& address) { return address.folder / (address.name + ".sock"); }
std::filesystem::path lock_path(const InstanceAddress& address) { return address.folder / (address.name + ".lock"); }

bool fits_socket_address(const std::filesystem::path& path) {
  return path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

SocketAddress file_address(const std::filesystem::path& path) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, path.c_str(), path.native().size() + 1);
  out.length = static_cast<socklen_t>(sizeof(out.address));
  return out;
}

// Waits until `fd` is ready for `events` (or has hung up), at most until
// `deadline`.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

enum class HandOver : std::uint8_t {
  Acknowledged,
  // The listener closed the connection (or refused our bytes) without the
  // acknowledgement: an instance that is going away.
  Closed,
  // Nothing came back within the wait.
  Silent,
};

// Sends the launch over the connected, non-blocking `fd` and waits for the
// acknowledgement, all within `ack_wait`.
HandOver hand_over(int fd, const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   std::chrono::milliseconds ack_wait) {
  auto deadline = Clock::now() + ack_wait;
  nlohmann::json message = {{"args", args}, {"cwd", cwd.string()}};
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      rest.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, deadline)) return HandOver::Silent;
    } else if (sent < 0 && errno != EINTR) {
      // The running instance answers without reading what we send, so it
      // may have acknowledged and closed already: its answer decides.
      break;
    }
  }
  ::shutdown(fd, SHUT_WR);
  if (!wait_for(fd, POLLIN, deadline)) return HandOver::Silent;
  char ack = 0;
  return ::recv(fd, &ack, 1, 0) == 1 && ack == '1' ? HandOver::Acknowledged : HandOver::Closed;
}

}  // namespace

// One claim: tries the rendezvous again while it is taken by an instance that
// is starting or going away, until the limit.
class GuardClaimer {
 public:
  GuardClaimer(const InstanceAddress& address, const std::vector<std::string>& args, const std::filesystem::path& cwd,
               ClaimLimits limits)
      : address_(address), args_(args), cwd_(cwd), limits_(limits) {}

  common::Result<InstanceClaim> run() {
    if (!address_.folder.empty() && !fits_socket_address(socket_path(address_))) {
      return common::unexpected(failure("the socket path " + address_.describe() + " is too long"));
    }
    auto deadline = Clock::now() + limits_.limit;
    for (;;) {
      auto settled = address_.folder.empty() ? try_abstract_name() : try_socket_file();
      if (!settled) return common::unexpected(settled.error());
      if (*settled) return std::move(**settled);
      auto now = Clock::now();
      if (now >= deadline) {
        return common::unexpected(failure("the running instance at " + address_.describe() +
                                          " did not take the hand-over within " + wait_text(limits_.limit) + ": " +
                                          retry_reason_));
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - now));
    }
  }

 private:
  // A claim, nothing when it is worth trying again (`retry_reason_` says
  // why), or an error that trying again cannot mend.
  using Step = common::Result<std::optional<InstanceClaim>>;

  Step try_abstract_name() {
    SocketAddress address = abstract_address(address_.name);
    platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return common::unexpected(failure("cannot create a socket: " + errno_text(errno)));
    if (::bind(listener.get(), address.raw(), address.length) == 0) return listen_on(listener, std::nullopt, {});
    if (errno != EADDRINUSE) {
      return common::unexpected(failure("cannot bind " + address_.describe() + ": " + errno_text(errno)));
    }
    return hand_over_to(address);
  }

  Step try_socket_file() {
    if (!lock_) {
      auto opened = platform::File::open(lock_path(address_), platform::OpenMode::ReadWriteCreate);
      if (!opened) {
        return common::unexpected(
            failure("cannot open the lock file " + lock_path(address_).string() + ": " + opened.error().text()));
      }
      lock_.emplace(std::move(*opened));
    }
    std::filesystem::path path = socket_path(address_);
    SocketAddress address = file_address(path);
    auto locked = lock_->try_lock_exclusive();
    if (!locked && locked.error().kind == platform::IoErrorKind::WouldBlock) return hand_over_to(address);
    if (!locked) {
      return common::unexpected(failure("cannot lock " + lock_path(address_).string() + ": " + locked.error().text()));
    }
    // The lock is ours, so whoever made a socket file that is still there has
    // ended without removing it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return common::unexpected(failure("cannot remove the stale socket " + path.string() + ": " + errno_text(errno)));
    }
    platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return common::unexpected(failure("cannot create a socket: " + errno_text(errno)));
    if (::bind(listener.get(), address.raw(), address.length) != 0) {
      return common::unexpected(failure("cannot bind " + path.string() + ": " + errno_text(errno)));
    }
    return listen_on(listener, std::move(lock_), path);
  }

  Step listen_on(platform::UniqueFd& listener, std::optional<platform::File> lock, std::filesystem::path path) {
    if (::listen(listener.get(), 16) != 0) {
      int error = errno;
      if (!path.empty()) ::unlink(path.c_str());
      return common::unexpected(failure("cannot listen on " + address_.describe() + ": " + errno_text(error)));
    }
    return std::optional<InstanceClaim>(SingleInstanceGuard(listener.release(), std::move(lock), std::move(path)));
  }

  Step hand_over_to(const SocketAddress& address) {
    // Non-blocking, so a listener whose backlog is full, or one that reads
    // nothing, cannot hold this launch beyond its limits.
    platform::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (client.get() < 0) return common::unexpected(failure("cannot create a socket: " + errno_text(errno)));
    if (::connect(client.get(), address.raw(), address.length) != 0) {
      int error = errno;
      // Taken but not listening: an instance between its claim and its
      // listen, or one that has just ended.
      if (error == ECONNREFUSED || error == ENOENT || error == EAGAIN) {
        retry_reason_ = "it does not accept connections (" + errno_text(error) + ")";
        return std::optional<InstanceClaim>();
      }
      return common::unexpected(failure("cannot connect to " + address_.describe() + ": " + errno_text(error)));
    }
    auto uid = peer_uid(client.get());
    if (!uid) return common::unexpected(failure("cannot ask who listens on " + address_.describe()));
    if (*uid != ::getuid()) {
      return common::unexpected(failure(address_.describe() + " is held by a process of user " + std::to_string(*uid) +
                                        "; nothing was handed over to it"));
    }
    switch (hand_over(client.get(), args_, cwd_, limits_.ack_wait)) {
      case HandOver::Acknowledged: return std::optional<InstanceClaim>(HandedOver{});
      case HandOver::Closed:
        retry_reason_ = "it ended the hand-over without acknowledging it";
        return std::optional<InstanceClaim>();
      case HandOver::Silent: break;
    }
    return common::unexpected(failure("the running instance at " + address_.describe() +
                                      " did not acknowledge the hand-over within " + wait_text(limits_.ack_wait)));
  }

  const InstanceAddress& address_;
  const std::vector<std::string>& args_;
  const std::filesystem::path& cwd_;
  ClaimLimits limits_;
  std::optional<platform::File> lock_;
  std::string retry_reason_;
};

std::string InstanceAddress::describe() const { return folder.empty() ? "@" + name : socket_path(*this).string(); }

std::string instance_socket_name(std::string_view identifier, unsigned uid) {
  return std::string(identifier) + "-" + std::to_string(uid);
}

InstanceAddress instance_address(std::string_view identifier) {
  InstanceAddress abstract{{}, instance_socket_name(identifier, ::getuid())};
  auto runtime = platform::user_runtime_dir();
  if (!runtime) {
    // A folder that is there but not private is worth a warning; no folder
    // at all is an ordinary session without one.
    const char* set = std::getenv("XDG_RUNTIME_DIR");
    auto log = set && *set ? common::log::warn : common::log::info;
    log(kTarget, "The runtime folder is not used for the single-instance socket",
        {{"reason", runtime.error().text()}, {"socket", abstract.describe()}});
    return abstract;
  }
  InstanceAddress in_folder{*runtime, std::string(identifier)};
  if (!fits_socket_address(socket_path(in_folder))) {
    common::log::warn(kTarget, "The runtime folder's path is too long for a socket",
                      {{"folder", runtime->string()}, {"socket", abstract.describe()}});
    return abstract;
  }
  return in_folder;
}

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lock_(std::exchange(other.lock_, std::nullopt)),
      socket_path_(std::exchange(other.socket_path_, {})),
      accept_failing_(std::exchange(other.accept_failing_, false)) {}

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    lock_ = std::exchange(other.lock_, std::nullopt);
    socket_path_ = std::exchange(other.socket_path_, {});
    accept_failing_ = std::exchange(other.accept_failing_, false);
  }
  return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

void SingleInstanceGuard::release() {
  // The file goes while the lock is still held, so it never removes the
  // socket of a later first instance.
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  socket_path_.clear();
  lock_.reset();
}

SingleInstanceGuard::Accepted SingleInstanceGuard::accept_pending(const std::function<void()>& on_second_instance) {
  Accepted accepted;
  for (;;) {
    int peer = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (peer < 0) {
      int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        accept_failing_ = false;
        return accepted;  // nothing more waits
      }
      // Out of descriptors or memory (or any other failure): the connection
      // stays queued. The caller tries again later, so the failure is
      // logged once for as long as it lasts, not at every try.
      if (!accept_failing_) {
        common::log::warn(kTarget, "Cannot accept a second launch now; trying again shortly",
                          {{"error", errno_text(error)}});
        accept_failing_ = true;
      }
      accepted.could_not_accept = error;
      return accepted;
    }
    accept_failing_ = false;
    auto uid = peer_uid(peer);
    if (!uid || *uid != ::getuid()) {
      common::log::warn(kTarget, "Ignored a second launch of another user",
                        {{"uid", uid ? static_cast<std::int64_t>(*uid) : std::int64_t{-1}}});
      ::close(peer);
      continue;
    }
    // The second launch's command line and working directory are not used:
    // whatever has arrived is drained unread, so the close is orderly.
    char sink[4096];
    for (int rounds = 0; rounds < 16 && ::recv(peer, sink, sizeof(sink), 0) > 0; ++rounds) {
    }
    on_second_instance();
    ++accepted.handled;
    // One byte into the empty buffer of a fresh connection always fits.
    (void)::send(peer, "1", 1, MSG_NOSIGNAL);
    ::close(peer);
  }
}

common::Result<InstanceClaim> claim_single_instance(const InstanceAddress& address,
                                                    const std::vector<std::string>& args,
                                                    const std::filesystem::path& cwd, ClaimLimits limits) {
  return GuardClaimer(address, args, cwd, limits).run();
}

}  // namespace app::shell
