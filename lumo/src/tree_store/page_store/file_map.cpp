#include "tree_store/page_store/file_map.hpp"

#include <signal.h>

#include <cerrno>

namespace lumo {

namespace {

// The reservations of every map in the process. A slot is written by the
// thread that creates or drops its map and read by the SIGBUS handler, so
// it holds only atomics: `begin` is set before `end` and `end` cleared
// before `begin`, and the handler reads `end`, then `begin`, then `end`
// again, so it never matches an address against half of one range and half
// of another.
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> faulted{false};
  std::atomic<bool> taken{false};
};

constexpr std::size_t kSlots = 256;
Slot g_slots[kSlots];
struct sigaction g_previous {};
std::uintptr_t g_os_page = 0;

bool matches(const Slot& slot, std::uintptr_t address) {
  const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
  const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
  return begin != 0 && begin <= address && address < end && slot.end.load(std::memory_order_acquire) == end;
}

// A read through a map whose file has no bytes there any more (another
// program cut it) or whose disk could not read the page back. The page is
// replaced by a zero page, so the read goes on and sees zeros, and the map
// is marked: the engine reads nothing more through it and fails the file
// (`BufferedPageFile::usable_map`). Any other SIGBUS goes to what handled
// it before, or ends the process as it would have.
void on_bus_error(int number, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code > 0) {  // raised by an access, not sent
    for (auto& slot : g_slots) {
      if (!matches(slot, address)) continue;
      const int saved = errno;
      void* page = reinterpret_cast<void*>(address / g_os_page * g_os_page);
      void* zero = ::mmap(page, g_os_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      errno = saved;
      if (zero == MAP_FAILED) break;
      slot.faulted.store(true, std::memory_order_release);
      return;
    }
  }
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) return g_previous.sa_sigaction(number, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    return g_previous.sa_handler(number);
  }
  // The default action: a faulting access runs again and ends the process;
  // a sent signal is raised again.
  ::signal(number, SIG_DFL);
  if (info->si_code <= 0) ::raise(number);
}

bool install_handler() {
  g_os_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  ::sigemptyset(&action.sa_mask);
  return ::sigaction(SIGBUS, &action, &g_previous) == 0;
}

}  // namespace

int FileMap::watch_faults(const std::uint8_t* base, std::uint64_t size) {
  static const bool installed = install_handler();
  if (!installed) return -1;
  for (std::size_t i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!g_slots[i].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
    g_slots[i].faulted.store(false, std::memory_order_relaxed);
    g_slots[i].begin.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
    g_slots[i].end.store(reinterpret_cast<std::uintptr_t>(base) + size, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void FileMap::forget_faults(int slot) {
  auto& s = g_slots[static_cast<std::size_t>(slot)];
  s.end.store(0, std::memory_order_release);
  s.begin.store(0, std::memory_order_release);
  s.taken.store(false, std::memory_order_release);
}

bool FileMap::faulted(int slot) {
  return g_slots[static_cast<std::size_t>(slot)].faulted.load(std::memory_order_acquire);
}

}  // namespace lumo
