// A queue database on a simulated disk whose syncs a test can hold or
// fail, for the tests of the queue's storage, of the workers and of the API:
// while `hold` is set a sync waits (`waiting` counts the waiters), and while
// `fail` is set every sync fails. `locked_gated_open` adds the file's lock.
// Tests that include it link lumo_testing.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "lumo/db.hpp"
#include "lumo/testing/fault_injection.hpp"

namespace zendra::testing {

struct SyncGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false;
  bool fail = false;
  // While `fail` is set, syncs numbered below this (counted from 0 as they
  // begin) still pass.
  std::optional<int> passes_below;
  int started = 0;
  int waiting = 0;
  // While `hold` is set, this many syncs may still pass.
  int passes = 0;
  std::atomic<int> syncs{0};

  void let_one_pass() {
    std::lock_guard lock(mutex);
    ++passes;
    cv.notify_all();
  }

  void set_hold(bool value) {
    std::lock_guard lock(mutex);
    hold = value;
    cv.notify_all();
  }
  void set_fail(bool value) {
    std::lock_guard lock(mutex);
    fail = value;
  }
  bool wait_for_waiters(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
};

class GatedBackend final : public lumo::BackingStore {
 public:
  GatedBackend(std::shared_ptr<lumo::SimulatedDisk> disk, std::shared_ptr<SyncGate> gate)
      : inner_(std::move(disk)), gate_(std::move(gate)) {}
  std::string debug() const override { return "GatedBackend"; }
  lumo::IoResult<std::uint64_t> len() override { return inner_.len(); }
  lumo::IoResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return inner_.read(offset, out);
  }
  lumo::IoResult<void> set_len(std::uint64_t length) override { return inner_.set_len(length); }
  lumo::IoResult<void> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return inner_.write(offset, data);
  }
  lumo::IoResult<void> sync_data(bool eventual) override {
    {
      std::unique_lock lock(gate_->mutex);
      const int number = gate_->started++;
      ++gate_->waiting;
      gate_->cv.notify_all();
      gate_->cv.wait(lock, [&] { return !gate_->hold || gate_->passes > 0; });
      if (gate_->hold) --gate_->passes;
      --gate_->waiting;
      if (gate_->fail && (!gate_->passes_below || number >= *gate_->passes_below))
        return common::unexpected(lumo::IoError::from_errno(ENOSPC, "fdatasync"));
    }
    ++gate_->syncs;
    return inner_.sync_data(eventual);
  }

 private:
  lumo::FaultInjectingBackend inner_;
  std::shared_ptr<SyncGate> gate_;
};

// How a queue opens its database on `disk` behind `gate`; a reopen after a
// failure opens the same disk.
inline std::function<common::Result<lumo::DatabaseHandle, lumo::OpenError>(const std::filesystem::path&)> gated_open(
    std::shared_ptr<lumo::SimulatedDisk> disk, std::shared_ptr<SyncGate> gate) {
  return [disk = std::move(disk), gate = std::move(gate)](const std::filesystem::path&) {
    return lumo::DatabaseHandle::open(std::make_unique<GatedBackend>(disk, gate), true);
  };
}

// As `gated_open`, with the file's lock as the engine's file backend takes
// it: a database cannot be opened over `disk` while an earlier one's store
// is still open (it is, until the handle and every snapshot of it are let
// go), and the open fails with `DatabaseAlreadyOpen` as it would on a file.
class LockedBackend final : public lumo::BackingStore {
 public:
  LockedBackend(std::unique_ptr<lumo::BackingStore> inner, std::shared_ptr<std::atomic<bool>> held)
      : inner_(std::move(inner)), held_(std::move(held)) {}
  ~LockedBackend() override { *held_ = false; }
  std::string debug() const override { return inner_->debug(); }
  lumo::IoResult<std::uint64_t> len() override { return inner_->len(); }
  lumo::IoResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return inner_->read(offset, out);
  }
  lumo::IoResult<void> set_len(std::uint64_t length) override { return inner_->set_len(length); }
  lumo::IoResult<void> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return inner_->write(offset, data);
  }
  lumo::IoResult<void> sync_data(bool eventual) override { return inner_->sync_data(eventual); }

 private:
  std::unique_ptr<lumo::BackingStore> inner_;
  std::shared_ptr<std::atomic<bool>> held_;
};

inline std::function<common::Result<lumo::DatabaseHandle, lumo::OpenError>(const std::filesystem::path&)>
locked_gated_open(std::shared_ptr<lumo::SimulatedDisk> disk, std::shared_ptr<SyncGate> gate) {
  auto held = std::make_shared<std::atomic<bool>>(false);
  return [disk = std::move(disk), gate = std::move(gate),
          held](const std::filesystem::path&) -> common::Result<lumo::DatabaseHandle, lumo::OpenError> {
    if (held->exchange(true)) return common::unexpected(lumo::OpenError(lumo::OpenError::DatabaseAlreadyOpen{}));
    auto backend = std::make_unique<LockedBackend>(std::make_unique<GatedBackend>(disk, gate), held);
    return lumo::DatabaseHandle::open(std::move(backend), true);
  };
}

}  // namespace zendra::testing
