// The embedded broker as application state, behind an asynchronous lock.
//
// `AsyncMutex` admits one holder at a time. A task that finds it held is
// suspended (its coroutine frame waits in a queue) and is resumed on its own
// executor when the lock is handed to it; no thread is ever blocked waiting,
// so a reset that holds the lock across a ten-second stop does not take a
// runtime thread from the broker it shares the runtime with. The lock is
// handed over in the order the waiters arrived.
//
// `EmbeddedServiceState` is what the launch task stores once: empty in
// external mode, otherwise a shared handle to the running service and its
// lock. The commands that touch the service (`get_zendra_configuration`,
// `reset_zendra_database`) take the lock for as long as they use it.
//
// Thread-safety: `AsyncMutex` and `EmbeddedServiceState` may be used from any
// thread; the service itself only through a held `ServiceGuard`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "app/hosting/embedded_service.hpp"

namespace app {

class AsyncMutex {
 public:
  // Releases the lock when destroyed (handing it to the next waiter).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends the calling task until it holds the lock. The mutex must
  // outlive the guard.
  boost::asio::awaitable<Guard> lock();

  // The lock at once, or an empty guard when it is held.
  Guard try_lock();

  bool locked() const;
  // Tasks suspended in `lock` right now.
  std::size_t waiters() const;

 private:
  using Resume = std::function<void()>;

  // Calls `resume` (posted to the waiter's executor) once the lock is the
  // waiter's.
  void enqueue(Resume resume);
  void unlock();

  template <typename Token>
  auto async_acquire(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          enqueue([shared, executor]() { boost::asio::post(executor, [shared]() mutable { std::move (*shared)(); }); });
        },
        token);
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<Resume> waiters_;
};

// The running embedded broker and its lock.
class LockedEmbeddedService {
 public:
  explicit LockedEmbeddedService(std::unique_ptr<EmbeddedZendraService> service) : service_(std::move(service)) {}

  // Access to the service while the lock is held.
  class ServiceGuard {
   public:
    EmbeddedZendraService& operator*() const { return *service_; }
    EmbeddedZendraService* operator->() const { return service_; }

   private:
    friend class LockedEmbeddedService;
    ServiceGuard(AsyncMutex::Guard guard, EmbeddedZendraService* service)
        : guard_(std::move(guard)), service_(service) {}
    AsyncMutex::Guard guard_;
    EmbeddedZendraService* service_;
  };

  // Suspends the calling task until it holds the service. The caller keeps
  // this object alive while the guard lives (commands hold the state).
  boost::asio::awaitable<ServiceGuard> lock();

  AsyncMutex& mutex() { return mutex_; }

 private:
  AsyncMutex mutex_;
  std::unique_ptr<EmbeddedZendraService> service_;
};

// Empty (external mode), or the embedded broker behind its lock.
struct EmbeddedServiceState {
  std::shared_ptr<LockedEmbeddedService> service;

  bool empty() const { return service == nullptr; }
};

}  // namespace app
