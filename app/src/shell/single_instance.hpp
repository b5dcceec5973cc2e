// The single-instance guard.
//
// The first process of a user listens on a rendezvous only that user can
// bind, for the rest of its life. A later process finds it taken, connects,
// checks that the listener is of its own user, hands over its command line
// and working directory (which the first one discards unread) and waits for
// the first one's one-byte acknowledgement; only an acknowledged hand-over
// ends the later process with exit code 0.
//
// The rendezvous (`instance_address`):
// - Where the user's runtime folder (`$XDG_RUNTIME_DIR`) is a 0700 folder of
//   the user's own (`platform::user_runtime_dir`), the socket file
//   "{identifier}.sock" in it, with the lock file "{identifier}.lock"
//   beside it. Whoever holds the lock (`flock`, which the kernel releases
//   when the holder dies) is the first process: it removes a socket file
//   left behind by a killed one and binds afresh. So a stale file is never a
//   reason to fail, and of two launches at once only one becomes the first.
// - Elsewhere, the abstract name "\0{identifier}-{uid}". Binding it decides
//   who is first, and the name disappears with its process. An abstract name
//   has no permissions: any local user can bind it first or connect to it.
//
// Peers are checked on both sides with SO_PEERCRED: the first process closes
// every peer of another user unanswered, and a later launch sends nothing to
// a listener of another user and fails instead.
//
// A launch that cannot hand over never counts as handed over: it fails with
// an error naming the cause (the caller prints it and exits non-zero). A
// listener that ends the hand-over without acknowledging it is an instance
// that is going away; the launch then claims the rendezvous again until its
// limit, and becomes the first once the old one is gone.
//
// Thread-safety: one owner. `claim_single_instance` blocks for at most its
// limit. `accept_pending` runs where the owner's event loop runs (the GTK
// main thread in the desktop program); it never blocks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace app::shell {

struct InstanceAddress {
  // The private folder holding "{name}.sock" and "{name}.lock"; empty for
  // the abstract name "\0{name}".
  std::filesystem::path folder;
  std::string name;

  // For messages: the socket file's path, or "@{name}" for the abstract one.
  std::string describe() const;
};

// "{identifier}-{uid}"
std::string instance_socket_name(std::string_view identifier, unsigned uid);

// The rendezvous of our user for the product `identifier` (see above). Why
// the runtime folder is not used is logged.
InstanceAddress instance_address(std::string_view identifier);

struct ClaimLimits {
  // How long one hand-over waits for its acknowledgement.
  std::chrono::milliseconds ack_wait = std::chrono::seconds(5);
  // How long the whole claim may try again while the rendezvous is taken by
  // an instance that is starting or going away.
  std::chrono::milliseconds limit = std::chrono::seconds(10);
};

class SingleInstanceGuard;
struct HandedOver {};  // the running instance acknowledged this launch
using InstanceClaim = std::variant<SingleInstanceGuard, HandedOver>;

// The guard when this is the first process, or `HandedOver` once the running
// one acknowledged this launch (the caller then exits 0). Every other
// outcome is an error saying why: a listener of another user, no
// acknowledgement within `ack_wait`, a rendezvous still taken by an
// instance that does not answer when `limit` ends, a system call failing.
common::Result<InstanceClaim> claim_single_instance(const InstanceAddress& address,
                                                    const std::vector<std::string>& args,
                                                    const std::filesystem::path& cwd, ClaimLimits limits = {});

class SingleInstanceGuard {
 public:
  SingleInstanceGuard(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard& operator=(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  // Removes the socket file (while the lock is still held) and closes both.
  ~SingleInstanceGuard();

  // The listening socket (non-blocking, close-on-exec); watch it for input.
  int fd() const { return fd_; }

  struct Accepted {
    int handled = 0;  // second launches handled
    // 0 when nothing more waits. Otherwise the errno of an accept4 that
    // could not take a waiting connection now (EMFILE, ENFILE, ENOBUFS,
    // ENOMEM: no descriptor or memory to spare; or another failure): the
    // connection stays queued and the socket readable, so the caller pauses
    // its watch before it tries again rather than call again at once.
    int could_not_accept = 0;
  };

  // Accepts every connection waiting now. For each peer of our own user it
  // calls `on_second_instance` and then acknowledges; other peers are closed
  // unanswered. A failure to accept is logged once, until a later call finds
  // nothing waiting or accepts again.
  Accepted accept_pending(const std::function<void()>& on_second_instance);

 private:
  friend class GuardClaimer;
  SingleInstanceGuard(int fd, std::optional<platform::File> lock, std::filesystem::path socket_path)
      : fd_(fd), lock_(std::move(lock)), socket_path_(std::move(socket_path)) {}
  void release();

  int fd_ = -1;
  std::optional<platform::File> lock_;  // held; none for the abstract name
  std::filesystem::path socket_path_;   // empty for the abstract name
  bool accept_failing_ = false;         // the last failure to accept is logged
};

}  // namespace app::shell
