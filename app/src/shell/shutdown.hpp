// Exit confirmation and signal exit.
//
// A close request never closes the window: the shell spawns `confirm_exit`,
// which asks "Confirm Exit" through the application handle (the dialog runs
// on the main loop; the task waits without holding a runtime thread). Yes
// ends the process through `graceful_shutdown`. SIGINT and SIGTERM reach
// `listen_for_shutdown_signals` through a self-pipe that the signal handlers
// write to, so they arrive as an ordinary readable descriptor on the
// runtime, and end the process the same way.
//
// `graceful_shutdown` stops nothing: it prints its line, flushes standard
// output and standard error and ends the process with `_exit(0)`, so no
// static destructor runs while runtime threads still work (an embedded
// broker's queue is then repaired at its next open, by design of the store).
//
// Signal handlers are installed with sigaction rather than by blocking the
// signals: a blocked mask would be inherited by the web engine's helper
// processes, and an interactive Ctrl+C would no longer end them.
//
// Thread-safety: `install_shutdown_signals` once, on the main thread, before
// other threads start; the rest from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "app/hosting/app_handle.hpp"
#include "common/result.hpp"

namespace app::shell {

inline constexpr std::string_view kUserConfirmationReason = "user confirmation";
inline constexpr std::string_view kSystemSignalReason = "system signal";

// The close confirmation: warning, Yes and No, no owner window.
MessageDialog confirm_exit_dialog();

// Prints "Graceful shutdown initiated: {reason}", flushes the standard
// streams and ends the process at once with exit code 0.
[[noreturn]] void graceful_shutdown(std::string_view reason);

// Installs the SIGINT and SIGTERM handlers and returns the read end of their
// pipe (non-blocking, close-on-exec). Error: "failed to install Ctrl+C
// handler" with the cause.
common::Result<int> install_shutdown_signals();

enum class ShutdownSignal { CtrlC, Terminate };

// Waits, without holding a thread, until a byte arrives on `signal_fd`, and
// says which signal it was.
boost::asio::awaitable<common::Result<ShutdownSignal>> wait_for_shutdown_signal(int signal_fd);

// Waits for the first signal, prints "Received Ctrl+C signal" or "Received
// terminate signal" and shuts down with the reason "system signal". Returns
// only when the wait fails (the error is printed to standard error).
boost::asio::awaitable<void> listen_for_shutdown_signals(int signal_fd);

// Asks the user; Yes shuts down with the reason "user confirmation", No
// leaves everything running.
boost::asio::awaitable<void> confirm_exit(std::shared_ptr<AppHandle> app);

}  // namespace app::shell
