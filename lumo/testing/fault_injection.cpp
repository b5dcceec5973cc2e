#include "lumo/testing/fault_injection.hpp"

#include <algorithm>
#include <cstring>

#include "common/random.hpp"

namespace lumo {

namespace {

IoError injected(std::string message) {
  IoError error;
  error.kind = IoErrorKind::Other;
  error.message = std::move(message);
  return error;
}

}  // namespace

SimulatedDisk::SimulatedDisk(std::vector<std::uint8_t> image) : current_(image), durable_(std::move(image)) {}

std::vector<std::uint8_t> SimulatedDisk::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<std::uint8_t> SimulatedDisk::durable() const {
  std::lock_guard lock(mutex_);
  return durable_;
}

std::size_t SimulatedDisk::pending_changes() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void SimulatedDisk::apply(std::vector<std::uint8_t>& image, const Change& change, std::size_t keep_bytes) {
  if (!change.is_write) {
    image.resize(change.length, 0);
    return;
  }
  std::size_t n = std::min(keep_bytes, change.bytes.size());
  if (n == 0) return;
  if (image.size() < change.offset + n) image.resize(change.offset + n, 0);
  std::memcpy(image.data() + change.offset, change.bytes.data(), n);
}

std::vector<std::uint8_t> SimulatedDisk::crash_image(CrashMode mode, std::uint64_t seed) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> image = durable_;
  common::SeededRandom random(seed);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    bool keep = mode == CrashMode::KeepAll ||
                ((mode == CrashMode::RandomSubset || mode == CrashMode::RandomSubsetTearOne) && random.below(2) == 1);
    if (keep) kept.push_back(i);
  }
  std::optional<std::size_t> torn;
  if (mode == CrashMode::RandomSubsetTearOne) {
    std::vector<std::size_t> writes;
    for (std::size_t i : kept)
      if (pending_[i].is_write && pending_[i].bytes.size() > 1) writes.push_back(i);
    if (!writes.empty()) torn = writes[random.below(writes.size())];
  }
  for (std::size_t i : kept) {
    const Change& change = pending_[i];
    std::size_t keep_bytes = change.bytes.size();
    if (torn && *torn == i) keep_bytes = 1 + random.below(change.bytes.size() - 1);
    apply(image, change, keep_bytes);
  }
  return image;
}

void SimulatedDisk::fail_operation(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  fail_in_ = n;
}

void SimulatedDisk::fail_next(DiskOp op) {
  std::lock_guard lock(mutex_);
  fail_kind_ = op;
}

void SimulatedDisk::crash_after_changes(std::uint64_t k) {
  std::lock_guard lock(mutex_);
  crash_in_ = k;
}

bool SimulatedDisk::crashed() const {
  std::lock_guard lock(mutex_);
  return crashed_;
}

std::vector<DiskOpRecord> SimulatedDisk::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void SimulatedDisk::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::optional<IoError> SimulatedDisk::begin(DiskOp op, std::uint64_t offset, std::uint64_t length) {
  log_.push_back({op, offset, length});
  if (crashed_) return injected("simulated power loss");
  if (fail_in_) {
    if (--*fail_in_ == 0) {
      fail_in_.reset();
      return injected("injected I/O error");
    }
  }
  if (fail_kind_ && *fail_kind_ == op) {
    fail_kind_.reset();
    return injected("injected I/O error");
  }
  bool changes = op == DiskOp::Write || op == DiskOp::SetLen || op == DiskOp::Sync;
  if (changes && crash_in_) {
    if (*crash_in_ == 0) {
      crashed_ = true;
      crash_in_.reset();
      return injected("simulated power loss");
    }
    --*crash_in_;
  }
  return std::nullopt;
}

IoResult<std::uint64_t> FaultInjectingBackend::len() {
  std::lock_guard lock(disk_->mutex_);
  if (auto error = disk_->begin(DiskOp::Len, 0, 0)) return common::unexpected(std::move(*error));
  return static_cast<std::uint64_t>(disk_->current_.size());
}

IoResult<void> FaultInjectingBackend::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::lock_guard lock(disk_->mutex_);
  if (auto error = disk_->begin(DiskOp::Read, offset, out.size())) return common::unexpected(std::move(*error));
  const auto& image = disk_->current_;
  if (offset > image.size() || out.size() > image.size() - offset)
    return common::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
  std::memcpy(out.data(), image.data() + offset, out.size());
  return {};
}

IoResult<void> FaultInjectingBackend::set_len(std::uint64_t length) {
  std::lock_guard lock(disk_->mutex_);
  if (auto error = disk_->begin(DiskOp::SetLen, 0, length)) return common::unexpected(std::move(*error));
  SimulatedDisk::Change change{false, 0, {}, length};
  SimulatedDisk::apply(disk_->current_, change, 0);
  disk_->pending_.push_back(std::move(change));
  return {};
}

IoResult<void> FaultInjectingBackend::sync_data(bool /*eventual*/) {
  std::lock_guard lock(disk_->mutex_);
  if (auto error = disk_->begin(DiskOp::Sync, 0, 0)) return common::unexpected(std::move(*error));
  disk_->durable_ = disk_->current_;
  disk_->pending_.clear();
  return {};
}

IoResult<void> FaultInjectingBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::lock_guard lock(disk_->mutex_);
  if (auto error = disk_->begin(DiskOp::Write, offset, data.size())) return common::unexpected(std::move(*error));
  SimulatedDisk::Change change{true, offset, std::vector<std::uint8_t>(data.begin(), data.end()), 0};
  SimulatedDisk::apply(disk_->current_, change, change.bytes.size());
  disk_->pending_.push_back(std::move(change));
  return {};
}

IoResult<void> FaultInjectingBackend::write_vectored(std::uint64_t offset,
                                                     std::span<const std::span<const std::uint8_t>> pieces) {
  // One call, one change: a power loss may keep a prefix of the whole run.
  std::vector<std::uint8_t> joined;
  for (std::span<const std::uint8_t> piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  return write(offset, joined);
}

}  // namespace lumo
