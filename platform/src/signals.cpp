// Waiting for the stop signals (see signals.hpp).
#include "platform/signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace platform {

// Delivers SIGINT and SIGTERM as reads on a descriptor. open() blocks both in the calling thread,
// a mask that threads it starts later inherit, and then creates the signalfd. take() fetches one
// pending signal without waiting, and wait() repeats it between polls.
common::Result<StopSignals> StopSignals::open() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
    return common::unexpected(common::Error{std::string("cannot block the stop signals: ") + std::strerror(err)});
  int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return common::unexpected(common::Error{std::string("cannot open a signalfd: ") + std::strerror(errno)});
  return StopSignals(fd);
}

// The source keeps -1, so its destructor closes nothing.
StopSignals::StopSignals(StopSignals&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StopSignals& StopSignals::operator=(StopSignals&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<int> StopSignals::take() {
  signalfd_siginfo info{};
  for (;;) {
    ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    // Nothing pending (EAGAIN) and other read errors both end here.
    return std::nullopt;
  }
}

int StopSignals::wait() {
  for (;;) {
    if (auto signo = take()) return *signo;
    // The result of poll is ignored, since an early wake-up only leads to another take().
    pollfd p{fd_, POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
}

}  // namespace platform
