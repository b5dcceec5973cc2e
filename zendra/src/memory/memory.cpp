#include "zendra/memory.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace zendra {

// A holder waiting in line, or granted and not taken yet.
struct MessageMemory::Wait::Waiter {
  Request request;
  Charge charge;
  bool granted = false;
  std::function<void()> wake;
};

MessageMemory::Wait::Wait(Wait&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)), waiter_(std::move(other.waiter_)) {}

MessageMemory::Wait& MessageMemory::Wait::operator=(Wait&& other) noexcept {
  if (this != &other) {
    if (waiter_) memory_->end_wait(*this);
    memory_ = std::exchange(other.memory_, nullptr);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

MessageMemory::Wait::~Wait() {
  if (waiter_) memory_->end_wait(*this);
}

MessageMemory::MessageMemory(std::size_t budget) : budget_(std::max<std::size_t>(budget, 2 * kSmallFrame)) {}

std::size_t MessageMemory::reserve() const { return std::min<std::size_t>(budget_ / 16, 16 * 1024 * 1024); }

std::size_t MessageMemory::store_room() const { return std::min<std::size_t>(shared_limit() / 4, kMaxFrameContent); }

std::size_t MessageMemory::max_frame_content() const { return shared_limit() - 1; }

bool MessageMemory::alone(const Charge& held) const { return budget_used_ == held.large && overcommit_used_ == 0; }

template <typename Change>
void MessageMemory::changed(Change change) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    change();
    woken = serve();
  }
  for (auto& wake : woken) wake();
}

bool MessageMemory::try_charge_frame(std::size_t capacity, Charge& held) {
  std::lock_guard lock(mutex_);
  Held back = back_;
  return admit({Ask::Frame, capacity}, held, back);
}

void MessageMemory::leave_reserve(std::size_t capacity, Charge& held) {
  if (capacity <= kSmallFrame || held.small == 0) return;
  // A frame that outgrows the reserve takes what it holds out of it at
  // once, also when it must wait for the rest of the budget (which then
  // goes over by at most one small frame per waiting connection): frames
  // stuck waiting must never use up the room kept for small ones.
  budget_used_ += held.small;
  held.large += held.small;
  small_used_ -= held.small;
  held.small = 0;
}

bool MessageMemory::charge_frame(std::size_t capacity, Charge& held) {
  const std::size_t more = capacity - std::min(capacity, held.total());
  leave_reserve(capacity, held);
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
  if (held.total() <= total) return;
  changed([&] {
    std::size_t excess = held.total() - total;
    for (auto [part, used] : {std::pair{&held.over, &overcommit_used_}, std::pair{&held.large, &budget_used_},
                              std::pair{&held.small, &small_used_}}) {
      const std::size_t taken = std::min(excess, *part);
      *part -= taken;
      *used -= std::min(taken, *used);
      excess -= taken;
    }
  });
}

bool MessageMemory::try_charge_store(std::size_t bytes, Charge& held) {
  std::lock_guard lock(mutex_);
  Held back = back_;
  return admit({Ask::Store, bytes}, held, back);
}

bool MessageMemory::charge_store(std::size_t bytes, Charge& held) {
  // Frames leave room for one store, so only record charges can be in its
  // way; with none holding anything, waiting would not help.
  if (budget_used_ + bytes > shared_limit() && record_used_ != 0) return false;
  budget_used_ += bytes;
  held.large += bytes;
  return true;
}

bool MessageMemory::try_enter_large() {
  std::lock_guard lock(mutex_);
  Held back = back_;
  Charge nothing;
  return admit({Ask::Enter}, nothing, back);
}

bool MessageMemory::try_enter_large(std::size_t text, std::size_t page, Charge& held) {
  std::lock_guard lock(mutex_);
  Held back = back_;
  return admit({Ask::File, text, page}, held, back);
}

bool MessageMemory::enter_file(std::size_t text, std::size_t page, Charge& held) {
  // The text is charged as a frame's buffer would be and the page as the
  // store of the message at the gate, so the holder of the gate never waits
  // for anything but record charges, whatever it came in. What the two
  // charges took goes back when the second cannot be had: a message that
  // waits holds nothing, so it is in no one's way.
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
  changed([&] { large_busy_ = false; });
}

bool MessageMemory::try_charge_record(std::size_t bytes, Charge& held) {
  std::lock_guard lock(mutex_);
  Held back = back_;
  return admit({Ask::Record, bytes}, held, back);
}

bool MessageMemory::charge_record(std::size_t bytes, Charge& held) {
  held.record = true;
  const std::size_t more = bytes - std::min(bytes, held.total());
  budget_used_ += more;
  record_used_ += more;
  held.large += more;
  return true;
}

bool MessageMemory::admit(const Request& request, Charge& held, Held& back) {
  switch (request.ask) {
    case Ask::Frame: {
      const std::size_t capacity = request.bytes;
      const bool small = capacity <= kSmallFrame && held.large == 0 && !held.overcommit;
      if (back.frames && !held.overcommit) {
        // A larger frame waits before this one: only the reserve is left
        // to a small one.
        const std::size_t more = capacity - std::min(capacity, held.total());
        if (small && small_used_ + more <= reserve()) return charge_frame(capacity, held);
        leave_reserve(capacity, held);
        return false;
      }
      if (charge_frame(capacity, held)) return true;
      // A small frame waits for the reserve, which larger ones do not use.
      if (!small) back.frames = true;
      return false;
    }
    case Ask::Enter:
      if (large_busy_) return false;
      large_busy_ = true;
      return true;
    case Ask::File:
      // A file that waits for the gate wants no memory yet, so it holds
      // back no one; one that waits for memory holds back the files and
      // record charges after it, and not the gate (the frames that wait for
      // it may hold what the file needs).
      if (large_busy_) return false;
      if (!back.records && enter_file(request.bytes, request.page, held)) return true;
      back.records = true;
      return false;
    case Ask::Store:
      if (charge_store(request.bytes, held)) return true;
      back.records = true;
      return false;
    case Ask::Record: {
      const std::size_t more = request.bytes - std::min(request.bytes, held.total());
      if (!back.records && budget_used_ + more <= shared_limit()) return charge_record(request.bytes, held);
      // Larger than what is free of the whole budget, it proceeds when
      // nothing else holds any; while it waits for that it holds back no
      // one, since only everyone letting go would let it in.
      if (alone(held)) return charge_record(request.bytes, held);
      if (request.bytes <= shared_limit()) back.records = true;
      return false;
    }
  }
  return false;
}

std::vector<std::function<void()>> MessageMemory::serve() {
  std::vector<std::function<void()>> woken;
  Held back;
  auto grant = [&](auto at) {
    auto& waiter = **at;
    waiter.granted = true;
    if (waiter.wake) woken.push_back(std::exchange(waiter.wake, nullptr));
    return leave_line(at);
  };
  // The store of the message at the gate first (there is one at most): the
  // record charges after it wait, so it waits only for those held.
  if (in_line(Ask::Store) != 0) {
    for (auto at = line_.begin(); at != line_.end(); ++at) {
      if ((*at)->request.ask != Ask::Store) continue;
      if (admit((*at)->request, (*at)->charge, back)) grant(at);
      break;
    }
  }
  std::size_t frames = in_line(Ask::Frame), records = in_line(Ask::Record);
  for (auto at = line_.begin(); at != line_.end();) {
    // With the gate taken, only frames and record charges could go on; a
    // long line of files waiting for the gate is not walked for nothing.
    if (large_busy_ && frames == 0 && (records == 0 || back.records)) break;
    auto& waiter = **at;
    if (waiter.request.ask == Ask::Frame) --frames;
    if (waiter.request.ask == Ask::Record) --records;
    if (waiter.request.ask != Ask::Store && admit(waiter.request, waiter.charge, back)) {
      at = grant(at);
    } else {
      ++at;
    }
  }
  back_ = back;
  return woken;
}

std::size_t MessageMemory::in_line(Ask ask) const { return in_line_[static_cast<std::size_t>(ask)]; }

std::list<std::shared_ptr<MessageMemory::Wait::Waiter>>::iterator MessageMemory::leave_line(
    std::list<std::shared_ptr<Wait::Waiter>>::iterator at) {
  --in_line_[static_cast<std::size_t>((*at)->request.ask)];
  return line_.erase(at);
}

bool MessageMemory::ask(const Request& request, Charge& held, Wait& wait) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    Held back = back_;
    if (admit(request, held, back)) return true;
    auto waiter = std::make_shared<Wait::Waiter>();
    waiter->request = request;
    waiter->charge = std::exchange(held, Charge{});
    line_.push_back(waiter);
    ++in_line_[static_cast<std::size_t>(request.ask)];
    wait.memory_ = this;
    wait.waiter_ = std::move(waiter);
    // A frame that left the reserve may have made room for a small one.
    woken = serve();
  }
  for (auto& wake : woken) wake();
  return false;
}

void MessageMemory::on_grant(Wait& wait, std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!wait.waiter_) return;
    if (!wait.waiter_->granted) {
      wait.waiter_->wake = std::move(wake);
      return;
    }
  }
  wake();
}

bool MessageMemory::take(Wait& wait, Charge& held) {
  std::lock_guard lock(mutex_);
  if (!wait.waiter_ || !wait.waiter_->granted) return false;
  held = wait.waiter_->charge;
  wait.waiter_.reset();
  return true;
}

bool MessageMemory::withdraw(Wait& wait, Charge& held) {
  if (!wait.waiter_) return false;
  bool granted = false;
  changed([&] {
    auto waiter = std::move(wait.waiter_);
    granted = waiter->granted;
    if (!granted) leave_line(std::find(line_.begin(), line_.end(), waiter));
    held = waiter->charge;
  });
  return granted;
}

void MessageMemory::end_wait(Wait& wait) {
  Charge held;
  const Ask ask = wait.waiter_->request.ask;
  if (withdraw(wait, held) && (ask == Ask::Enter || ask == Ask::File)) leave_large();
  if (held.total() != 0 || held.overcommit) release(held);
}

void MessageMemory::give_back(Charge& held) {
  small_used_ -= std::min(held.small, small_used_);
  budget_used_ -= std::min(held.large, budget_used_);
  if (held.record) record_used_ -= std::min(held.large, record_used_);
  overcommit_used_ -= std::min(held.over, overcommit_used_);
  if (held.overcommit) overcommit_taken_ = false;
  held = Charge{};
}

void MessageMemory::release(Charge& held) {
  changed([&] { give_back(held); });
}

std::size_t MessageMemory::in_use() const {
  std::lock_guard lock(mutex_);
  return small_used_ + budget_used_ + overcommit_used_;
}

std::size_t MessageMemory::waiters() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

}  // namespace zendra
