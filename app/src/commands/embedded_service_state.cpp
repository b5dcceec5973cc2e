#include "app/commands/embedded_service_state.hpp"

namespace app {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    Guard taken = try_lock();
    if (taken.owns_lock()) co_return taken;
  }
  // Built as a named operation first (GCC 12: see zendra/runtime.hpp).
  auto operation = async_acquire(asio::use_awaitable);
  co_await std::move(operation);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncMutex::enqueue(Resume resume) {
  {
    std::lock_guard lock(mutex_);
    if (locked_) {
      waiters_.push_back(std::move(resume));
      return;
    }
    locked_ = true;
  }
  resume();
}

void AsyncMutex::unlock() {
  Resume next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the first waiter: it stays taken, so no
    // newcomer can slip in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

asio::awaitable<LockedEmbeddedService::ServiceGuard> LockedEmbeddedService::lock() {
  AsyncMutex::Guard guard = co_await mutex_.lock();
  co_return ServiceGuard(std::move(guard), service_.get());
}

}  // namespace app
