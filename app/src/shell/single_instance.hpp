// The single-instance guard.
//
// The first process of a user binds an abstract-namespace Unix socket named
// after the product identifier and the user id ("\0{identifier}-{uid}") and
// listens on it for the rest of its life; the name disappears with the
// process, so nothing stale is ever left behind. A later process finds the
// name taken, connects, hands over its command line and working directory
// (which the first one discards unread), waits briefly for the first one's
// acknowledgement and then ends with exit code 0.
//
// An abstract socket has no file permissions: any local user can connect.
// The first process therefore asks the kernel for the peer's credentials
// (SO_PEERCRED) and ignores every peer that is not of its own user, so
// another account cannot raise our window.
//
// Thread-safety: one owner. `accept_pending` runs where the owner's event
// loop runs (the GTK main thread in the desktop program); it never blocks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace app::shell {

// "{identifier}-{uid}"
std::string instance_socket_name(std::string_view identifier, unsigned uid);

class SingleInstanceGuard;
struct HandedOver;
using InstanceClaim = std::variant<SingleInstanceGuard, HandedOver>;

// The guard when this is the first process, or `HandedOver` once this
// launch has been handed to the running one (the caller then exits 0).
common::Result<InstanceClaim> claim_single_instance(const std::string& name, const std::vector<std::string>& args,
                                                    const std::filesystem::path& cwd,
                                                    std::chrono::milliseconds ack_wait = std::chrono::seconds(5));

class SingleInstanceGuard {
 public:
  SingleInstanceGuard(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard& operator=(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  ~SingleInstanceGuard();

  // The listening socket (non-blocking, close-on-exec); watch it for input.
  int fd() const { return fd_; }

  // Accepts every connection waiting now. For each peer of our own user it
  // calls `on_second_instance` and then acknowledges; other peers are closed
  // unanswered. Returns the number of second launches handled.
  int accept_pending(const std::function<void()>& on_second_instance);

 private:
  friend common::Result<InstanceClaim> claim_single_instance(const std::string&, const std::vector<std::string>&,
                                                             const std::filesystem::path&, std::chrono::milliseconds);
  explicit SingleInstanceGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct HandedOver {
  bool acknowledged = false;  // the first process answered within the wait
};

}  // namespace app::shell
