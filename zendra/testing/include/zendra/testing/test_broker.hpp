// A broker assembled for pipeline tests and benchmarks: the queue over a
// data folder, webhook sinks, the worker pool, the MLLP intake on
// 127.0.0.1 (port 0 unless given) and, optionally, the folder intake, all on
// one runtime and stopped in the broker's order: fire the stop signal, await
// the pool, the intake and the watcher, then wait for every tracked task
// before the queue is released.
//
// Thread-safety: start and stop from one thread outside the runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "zendra/queue/queue.hpp"
#include "zendra/runtime.hpp"

namespace zendra::testing {

struct TestBrokerOptions {
  std::filesystem::path data_dir;
  std::optional<std::string> webhook_url;
  std::optional<std::string> secret;
  std::size_t workers = 4;
  std::uint16_t mllp_port = 0;
  std::optional<std::filesystem::path> watch_dir;
  std::uint32_t max_attempts = 10;
  // How the queue opens its database (the file in `data_dir` by default).
  StorageOptions storage;
  // When set, one memory of large messages of this many bytes is shared by
  // the MLLP intake, the folder intake and the workers, as in the broker;
  // else the workers charge none and the two intakes share the server's.
  std::optional<std::size_t> frame_memory_budget;
};

class TestBroker {
 public:
  static common::Result<std::unique_ptr<TestBroker>> start(TestBrokerOptions options);
  ~TestBroker();

  std::uint16_t mllp_port() const { return port_; }
  const std::shared_ptr<MessageQueue>& queue() const { return queue_; }
  // Stops everything and waits for it; idempotent.
  void stop();

 private:
  TestBroker() = default;

  runtime::Runtime runtime_;
  runtime::TaskTracker tracker_;
  runtime::StopSignal stop_;
  std::shared_ptr<MessageQueue> queue_;
  std::uint16_t port_ = 0;
  std::future<void> pool_done_;
  std::future<void> server_done_;
  std::future<void> watcher_done_;
  bool stopped_ = false;
};

}  // namespace zendra::testing
