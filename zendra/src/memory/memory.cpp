#include "zendra/memory.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace zendra {

MessageMemory::MessageMemory(std::size_t budget) : budget_(std::max<std::size_t>(budget, 2 * kSmallFrame)) {}

std::size_t MessageMemory::reserve() const { return std::min<std::size_t>(budget_ / 16, 16 * 1024 * 1024); }

std::size_t MessageMemory::store_room() const { return std::min<std::size_t>(shared_limit() / 4, kMaxFrameContent); }

std::size_t MessageMemory::max_frame_content() const { return shared_limit() - 1; }

bool MessageMemory::alone(const Charge& held) const { return budget_used_ == held.large && overcommit_used_ == 0; }

bool MessageMemory::try_charge_frame(std::size_t capacity, Charge& held) {
  std::lock_guard lock(mutex_);
  return charge_frame(capacity, held);
}

bool MessageMemory::charge_frame(std::size_t capacity, Charge& held) {
  const std::size_t more = capacity - std::min(capacity, held.total());
  if (capacity > kSmallFrame && held.small > 0) {
    // A frame that outgrows the reserve takes what it holds out of it at
    // once, also when it must wait for the rest of the budget (which then
    // goes over by at most one small frame per waiting connection): frames
    // stuck waiting must never use up the room kept for small ones.
    budget_used_ += held.small;
    held.large += held.small;
    small_used_ -= held.small;
    held.small = 0;
  }
  if (capacity <= kSmallFrame && held.large == 0 && !held.overcommit && small_used_ + more <= reserve()) {
    small_used_ += more;
    held.small += more;
    return true;
  }
  const std::size_t need = more + held.small;
  if (!held.overcommit && budget_used_ + need <= frame_limit()) {
    budget_used_ += need;
    held.large += need;
    small_used_ -= held.small;
    held.small = 0;
    return true;
  }
  if (!held.overcommit) {
    if (capacity <= kSmallFrame || overcommit_taken_) return false;
    overcommit_taken_ = held.overcommit = true;
  }
  overcommit_used_ += more;
  held.over += more;
  return true;
}

void MessageMemory::trim_frame(Charge& held, std::size_t total) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    std::size_t excess = held.total() - std::min(total, held.total());
    if (excess == 0) return;
    for (auto [part, used] : {std::pair{&held.over, &overcommit_used_}, std::pair{&held.large, &budget_used_},
                              std::pair{&held.small, &small_used_}}) {
      const std::size_t taken = std::min(excess, *part);
      *part -= taken;
      *used -= std::min(taken, *used);
      excess -= taken;
    }
    woken = next_generation();
  }
  for (auto& wake : woken) wake();
}

bool MessageMemory::try_charge_store(std::size_t bytes, Charge& held) {
  std::lock_guard lock(mutex_);
  return charge_store(bytes, held);
}

bool MessageMemory::charge_store(std::size_t bytes, Charge& held) {
  // Frames leave room for one store, so only workers can be in its way; with
  // none holding anything, waiting would not help.
  if (budget_used_ + bytes > shared_limit() && record_used_ != 0) return false;
  budget_used_ += bytes;
  held.large += bytes;
  return true;
}

bool MessageMemory::try_enter_large() {
  std::lock_guard lock(mutex_);
  if (large_busy_) return false;
  large_busy_ = true;
  return true;
}

bool MessageMemory::try_enter_large(std::size_t text, std::size_t page, Charge& held) {
  std::lock_guard lock(mutex_);
  if (large_busy_) return false;
  // The text is charged as a frame's buffer would be and the page as the
  // store of the message at the gate, so the holder of the gate never waits
  // for anything but workers, whatever it came in. What the two charges
  // took goes back when the second cannot be had: a message that waits
  // holds nothing, so it is in no one's way.
  const auto counters = std::tuple(small_used_, budget_used_, overcommit_taken_, overcommit_used_);
  const Charge before = held;
  if (!charge_frame(text, held) || !charge_store(page, held)) {
    std::tie(small_used_, budget_used_, overcommit_taken_, overcommit_used_) = counters;
    held = before;
    return false;
  }
  large_busy_ = true;
  return true;
}

void MessageMemory::leave_large() {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    large_busy_ = false;
    woken = next_generation();
  }
  for (auto& wake : woken) wake();
}

std::vector<std::function<void()>> MessageMemory::next_generation() {
  ++generation_;
  return std::exchange(waiters_, {});
}

bool MessageMemory::try_charge_record(std::size_t bytes, Charge& held) {
  std::lock_guard lock(mutex_);
  held.record = true;
  const std::size_t more = bytes - std::min(bytes, held.total());
  if (budget_used_ + more > shared_limit() && !alone(held)) return false;
  budget_used_ += more;
  record_used_ += more;
  held.large += more;
  return true;
}

bool MessageMemory::record_would_fit(std::size_t bytes) const {
  std::lock_guard lock(mutex_);
  return budget_used_ + bytes <= shared_limit() || alone(Charge{});
}

void MessageMemory::release(Charge& held) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    small_used_ -= std::min(held.small, small_used_);
    budget_used_ -= std::min(held.large, budget_used_);
    if (held.record) record_used_ -= std::min(held.large, record_used_);
    overcommit_used_ -= std::min(held.over, overcommit_used_);
    if (held.overcommit) overcommit_taken_ = false;
    held = Charge{};
    woken = next_generation();
  }
  for (auto& wake : woken) wake();
}

std::size_t MessageMemory::in_use() const {
  std::lock_guard lock(mutex_);
  return small_used_ + budget_used_ + overcommit_used_;
}

std::size_t MessageMemory::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::uint64_t MessageMemory::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void MessageMemory::on_release(std::uint64_t seen, std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (generation_ == seen) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

}  // namespace zendra
