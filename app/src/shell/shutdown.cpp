/*
 * Turns a confirmed close, SIGINT or SIGTERM into an immediate process exit with code 0. A signal
 * travels as one byte, 'I' or 'T', from the handler through a pipe to a coroutine, which prints
 * what arrived and then shuts down. The handler finds the pipe's write end in a file-level
 * variable, so the handlers have to be installed before the listener is given the read end. A
 * close takes the other route, through a dialog answer, and both meet in one function that does
 * not return.
 */
#include "shutdown.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.hpp"

namespace app::shell {
namespace {

// The write end of the signal pipe; read only by the handlers.
volatile sig_atomic_t g_signal_write_fd = -1;

extern "C" void on_shutdown_signal(int signal_number) {
  // The handler can interrupt code that is about to test errno, and write may change it, so the
  // value is put back before returning.
  int saved = errno;
  unsigned char byte = signal_number == SIGINT ? 'I' : 'T';
  int fd = g_signal_write_fd;
  if (fd >= 0) {
    // A full pipe means a signal is pending already; dropping this one is fine.
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

MessageDialog confirm_exit_dialog() {
  return MessageDialog{"Confirm Exit", "Are you sure you want to close Zendra? This will stop all running services.",
                       DialogKind::Warning, DialogButtons::YesNo};
}

void graceful_shutdown(std::string_view reason) {
  common::log::flush();
  std::string line = "Graceful shutdown initiated: " + std::string(reason) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // _exit does not flush stdio buffers, so text still held for a pipe or a file would be lost
  // without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  // Lines other threads logged meanwhile.
  common::log::flush();
  ::_exit(0);
}

common::Result<int> install_shutdown_signals() {
  int fds[2];
  // Non-blocking matters at both ends: the handler must not hang on a full pipe, and the waiting
  // coroutine relies on EAGAIN to learn that no byte is there yet.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return common::unexpected(common::Error{std::string("failed to install Ctrl+C handler: ") + std::strerror(errno)});
  }
  // Stored before the handlers go in, so a signal that arrives right after sigaction already finds
  // the pipe.
  g_signal_write_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = on_shutdown_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) {
      return common::unexpected(
          common::Error{std::string("failed to install Ctrl+C handler: ") + std::strerror(errno)});
    }
  }
  // A signal blocked by whoever started us would never arrive.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return fds[0];
}

boost::asio::awaitable<common::Result<ShutdownSignal>> wait_for_shutdown_signal(int signal_fd) {
  if (signal_fd < 0) co_return common::unexpected(common::Error{"failed to install Ctrl+C handler"});
  auto executor = co_await boost::asio::this_coro::executor;
  // The descriptor is the process's for its whole life: a duplicate is
  // handed to Asio, which closes only its own copy.
  int own = ::fcntl(signal_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    co_return common::unexpected(common::Error{std::string("failed to wait for signals: ") + std::strerror(errno)});
  }
  boost::asio::posix::stream_descriptor descriptor(executor, own);
  for (;;) {
    unsigned char byte = 0;
    // Reading comes before waiting, so a signal caught before this coroutine started is reported
    // at once. After a wake-up the loop reads again rather than trusting readiness to mean a byte.
    ssize_t got = ::read(own, &byte, 1);
    if (got == 1) co_return byte == 'I' ? ShutdownSignal::CtrlC : ShutdownSignal::Terminate;
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
      co_return common::unexpected(common::Error{std::string("failed to wait for signals: ") + std::strerror(errno)});
    }
    boost::system::error_code error;
    co_await descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                   boost::asio::redirect_error(boost::asio::use_awaitable, error));
    if (error) {
      co_return common::unexpected(common::Error{"failed to wait for signals: " + error.message()});
    }
  }
}

boost::asio::awaitable<void> listen_for_shutdown_signals(int signal_fd) {
  auto signal = co_await wait_for_shutdown_signal(signal_fd);
  common::log::flush();
  if (!signal) {
    std::string line = signal.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    co_return;
  }
  // May stay in the stdout buffer: graceful_shutdown appends its own line to the same stream and
  // flushes both in order.
  std::puts(*signal == ShutdownSignal::CtrlC ? "Received Ctrl+C signal" : "Received terminate signal");
  graceful_shutdown(kSystemSignalReason);
}

boost::asio::awaitable<void> confirm_exit(std::shared_ptr<AppHandle> app) {
  // Named first (GCC 12: see zendra/runtime.hpp).
  auto answer = ask(std::move(app), confirm_exit_dialog());
  bool yes = co_await std::move(answer);
  if (yes) graceful_shutdown(kUserConfirmationReason);
}

}  // namespace app::shell
