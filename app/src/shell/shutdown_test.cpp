/*
 * Runs the exit paths in child processes, since success there ends the process, and compares exit
 * codes and captured output with exact expectations. The dialog answers come from a recording
 * application handle, while the signal cases deliver real signals to the child. The dialog texts
 * and the rejected descriptor need no child and are checked directly.
 */
#include "shutdown.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "test_child.hpp"
#include "zendra/runtime.hpp"

namespace app::shell {
namespace {

using testing::run_in_child;

// Flushes its own line, so if exit handlers did run, the text would reach the captured output and
// break the exact comparison.
void mark_atexit() {
  std::fputs("static teardown ran\n", stdout);
  std::fflush(stdout);
}

// The immediate exit keeps its printed line even when stdout is a buffered
// pipe, ends with 0, and runs no exit handler or static destructor while the
// runtime's threads are still busy.
TEST(Shutdown, GracefulShutdownFlushesAndSkipsStaticTeardown) {
  auto outcome = run_in_child([] {
    std::atexit(mark_atexit);
    zendra::runtime::Runtime runtime;
    for (int i = 0; i < 8; ++i) {
      boost::asio::post(runtime.context(), [] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
    }
    // Left unflushed on purpose of the check: with buffered output, this line arrives only if
    // graceful_shutdown flushes stdout.
    std::fputs("before\n", stdout);
    graceful_shutdown(kUserConfirmationReason);
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.output, "before\nGraceful shutdown initiated: user confirmation\n");
}

TEST(Shutdown, ConfirmExitDialogTexts) {
  MessageDialog dialog = confirm_exit_dialog();
  EXPECT_EQ(dialog.title, "Confirm Exit");
  EXPECT_EQ(dialog.message, "Are you sure you want to close Zendra? This will stop all running services.");
  EXPECT_EQ(dialog.kind, DialogKind::Warning);
  EXPECT_EQ(dialog.buttons, DialogButtons::YesNo);
}

TEST(Shutdown, ConfirmExitNoKeepsRunningAndYesEnds) {
  // No: the task ends and nothing is printed.
  auto no = run_in_child([] {
    auto app = std::make_shared<RecordingAppHandle>();
    app->answer_next_dialog(false);
    zendra::runtime::Runtime runtime;
    runtime.block_on(confirm_exit(app));
    // Code 3 marks a wrong or missing dialog, while 5 below is reached only when confirm_exit has
    // returned.
    if (app->dialogs() != std::vector<MessageDialog>{confirm_exit_dialog()}) ::_exit(3);
    std::fflush(stdout);
    ::_exit(5);
  });
  EXPECT_EQ(no.code, 5);
  EXPECT_EQ(no.output, "");

  auto yes = run_in_child([] {
    auto app = std::make_shared<RecordingAppHandle>();
    app->answer_next_dialog(true);
    zendra::runtime::Runtime runtime;
    // Nothing ends the child explicitly after this call; the expected line and code 0 have to come
    // from the Yes path.
    runtime.block_on(confirm_exit(app));
  });
  EXPECT_EQ(yes.code, 0);
  EXPECT_EQ(yes.output, "Graceful shutdown initiated: user confirmation\n");
}

TEST(Shutdown, SignalsPrintTheirLineAndExitZero) {
  struct Case {
    int signal_number;
    std::string expected;
  };
  const Case cases[] = {
      {SIGINT, "ready\nReceived Ctrl+C signal\nGraceful shutdown initiated: system signal\n"},
      {SIGTERM, "ready\nReceived terminate signal\nGraceful shutdown initiated: system signal\n"},
  };
  for (const auto& c : cases) {
    // The child writes to this pipe once its handlers are installed, so the parent cannot send the
    // signal too early and hit the default action.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    auto outcome = run_in_child(
        [&] {
          auto fd = install_shutdown_signals();
          if (!fd) ::_exit(4);
          zendra::runtime::Runtime runtime;
          zendra::runtime::spawn(runtime.executor(), "listen", listen_for_shutdown_signals(*fd));
          std::fputs("ready\n", stdout);
          [[maybe_unused]] auto wrote = ::write(ready[1], "r", 1);
          // pause returns after a handler has run, so the loop keeps this thread here until the
          // listener ends the process.
          for (;;) ::pause();
        },
        [&](pid_t pid) {
          char byte;
          ASSERT_EQ(::read(ready[0], &byte, 1), 1);
          ::kill(pid, c.signal_number);
        });
    ::close(ready[0]);
    ::close(ready[1]);
    // A child killed by the signal's default action would not count as a normal exit.
    EXPECT_TRUE(outcome.exited) << c.signal_number;
    EXPECT_EQ(outcome.code, 0) << c.signal_number;
    EXPECT_EQ(outcome.output, c.expected);
  }
}

TEST(Shutdown, WaitFailsWithoutAHandler) {
  zendra::runtime::Runtime runtime;
  // The negative descriptor is refused before fcntl is tried, so the message carries no errno text
  // after it.
  auto result = runtime.block_on(wait_for_shutdown_signal(-1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "failed to install Ctrl+C handler");
}

}  // namespace
}  // namespace app::shell
