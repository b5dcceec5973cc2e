#include "common/invariant.hpp"

#include <cstdio>

#include "common/log.hpp"

namespace common {

namespace {
// Count of InvariantViolation objects alive on this thread: one is alive from
// its throw until its handler ends, which covers the whole unwind.
thread_local int g_live_violations = 0;

class TrackedViolation : public InvariantViolation {
 public:
  explicit TrackedViolation(const std::string& what) : InvariantViolation(what) { ++g_live_violations; }
  TrackedViolation(const TrackedViolation& other) : InvariantViolation(other) { ++g_live_violations; }
  ~TrackedViolation() override { --g_live_violations; }
};
}  // namespace

void invariant_failed(const char* condition, const std::string& text, const char* file, int line) {
  std::string what = text;
  what += " (";
  what += condition;
  what += " at ";
  what += file;
  what += ':';
  what += std::to_string(line);
  what += ')';
  throw TrackedViolation(what);
}

bool invariant_unwinding() { return g_live_violations > 0 && std::uncaught_exceptions() > 0; }

int run_main_guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const InvariantViolation& e) {
    log::error("zendra::main", "broken invariant on the main thread", {{"error", e.what()}});
    log::flush();
    std::fprintf(stderr, "fatal: %s\n", e.what());
    return kInvariantExitCode;
  }
}

}  // namespace common
