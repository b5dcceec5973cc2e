// Broken internal invariants.
//
// An invariant is something only a defect of this program can break: never
// the contents of a file, a frame, a request or a setting (those are errors,
// reported as values). A broken invariant throws `InvariantViolation`; the
// boundary of the task that hit it (a connection, a file, a worker, a
// command) catches it, logs it and ends that task while the rest runs on.
// On the main thread `run_main_guarded` ends the process with code 101.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace common {

class InvariantViolation : public std::logic_error {
 public:
  explicit InvariantViolation(const std::string& what) : std::logic_error(what) {}
};

// Exit code of a process whose main thread hit a broken invariant.
inline constexpr int kInvariantExitCode = 101;

[[noreturn]] void invariant_failed(const char* condition, const std::string& text, const char* file, int line);

// True while an InvariantViolation is unwinding the current thread's stack.
// Poisonable locks use this to tell an invariant unwind from a normal release.
bool invariant_unwinding();

// Runs `body`; a broken invariant is logged and becomes exit code 101.
int run_main_guarded(const std::function<int()>& body);

}  // namespace common

#define ZENDRA_INVARIANT(cond, text)                                            \
  do {                                                                          \
    if (!(cond)) ::common::invariant_failed(#cond, (text), __FILE__, __LINE__); \
  } while (false)
