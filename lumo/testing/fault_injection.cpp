/*
 * Plays an in-memory file through planned faults and rebuilds what a power loss could leave of it.
 * A backend call locks the disk's mutex and passes through begin(), which logs it and decides
 * whether it fails, before it touches the file. A change that passes goes into the current image,
 * the pending list and, when one is kept, the journal; a sync replays the pending list onto the
 * durable image. crash_image() draws on that list, while PowerCuts works on a journal handed to it
 * and can go back past completed syncs.
 */
#include "lumo/testing/fault_injection.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "common/random.hpp"

namespace lumo {

namespace {

IoError injected(std::string message) {
  IoError error;
  error.kind = IoErrorKind::Other;
  error.message = std::move(message);
  return error;
}

// Applies the bytes [from, to) of a write.
void apply_range(std::vector<std::uint8_t>& image, const JournalEntry& write, std::size_t from, std::size_t to) {
  // An empty range must not reach the resize below: a zero-length write past the end leaves the
  // length alone.
  if (from >= to) return;
  const std::uint64_t end = write.offset + to;
  // Bytes between the old end and the piece become zeros: in an empty file, the range [512, 1024)
  // of a write at offset 0 gives 1024 bytes, the first 512 zero.
  if (image.size() < end) image.resize(end, 0);
  std::memcpy(image.data() + write.offset + from, write.bytes.data() + from, to - from);
}

// Applies a length change, or the first `keep_bytes` of a write (all of it
// by default); a sync changes no bytes.
void apply_entry(std::vector<std::uint8_t>& image, const JournalEntry& entry,
                 std::size_t keep_bytes = std::numeric_limits<std::size_t>::max()) {
  // A length change ignores `keep_bytes`: it is applied whole, cutting the tail or growing with
  // zeros.
  if (entry.kind == JournalEntry::Kind::SetLen) image.resize(entry.length, 0);
  if (entry.kind == JournalEntry::Kind::Write) apply_range(image, entry, 0, std::min(keep_bytes, entry.bytes.size()));
}

}  // namespace

// Members initialise in declaration order, so `current_` copies `image` before `durable_` moves
// from it; swapping the declarations would break this.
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

std::vector<std::uint8_t> SimulatedDisk::crash_image(CrashMode mode, std::uint64_t seed) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> image = durable_;
  common::SeededRandom random(seed);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    // The random modes draw once per pending change, kept or not, so both pick the same subset for
    // the same seed.
    bool keep = mode == CrashMode::KeepAll ||
                ((mode == CrashMode::RandomSubset || mode == CrashMode::RandomSubsetTearOne) && random.below(2) == 1);
    if (keep) kept.push_back(i);
  }
  std::optional<std::size_t> torn;
  if (mode == CrashMode::RandomSubsetTearOne) {
    std::vector<std::size_t> writes;
    // One-byte writes are left out because they have no shorter non-empty prefix; with no
    // candidate, nothing is torn.
    for (std::size_t i : kept)
      if (pending_[i].kind == JournalEntry::Kind::Write && pending_[i].bytes.size() > 1) writes.push_back(i);
    if (!writes.empty()) torn = writes[random.below(writes.size())];
  }
  // `kept` is in ascending order, so where kept writes overlap the later one wins.
  for (std::size_t i : kept) {
    const JournalEntry& change = pending_[i];
    std::size_t keep_bytes = change.bytes.size();
    // Gives 1 to size - 1 bytes, so a torn write of 4096 bytes keeps between 1 and 4095 of them.
    if (torn && *torn == i) keep_bytes = 1 + random.below(change.bytes.size() - 1);
    apply_entry(image, change, keep_bytes);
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

void SimulatedDisk::keep_journal() {
  std::lock_guard lock(mutex_);
  journalling_ = true;
}

std::size_t SimulatedDisk::journal_size() const {
  std::lock_guard lock(mutex_);
  return journal_.size();
}

std::vector<JournalEntry> SimulatedDisk::take_journal() {
  std::lock_guard lock(mutex_);
  // Journalling stays on, so the next journal begins with the first change after this call.
  return std::exchange(journal_, {});
}

// The caller must already hold `mutex_`, which is not recursive. The checks run in a fixed order,
// and a call stopped by one does not use up the faults checked after it.
std::optional<IoError> SimulatedDisk::begin(DiskOp op, std::uint64_t offset, std::uint64_t length) {
  // Logged before any check, so failed calls appear in the log too.
  log_.push_back({op, offset, length});
  if (crashed_) return injected("simulated power loss");
  if (fail_in_) {
    // With n = 3, two calls take the count to 2 and 1 and pass; the third reaches 0 and fails.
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
    // Tested before the decrement: with k = 2, two changes pass and the third finds 0 and loses
    // power; k = 0 stops the very next change. Reads and length queries do not count.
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
  // Subtracting avoids overflow in offset + size, and the first test keeps the subtraction from
  // wrapping. In a 100-byte file, 20 bytes at offset 90 fail because only 10 remain.
  if (offset > image.size() || out.size() > image.size() - offset)
    return common::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
  std::memcpy(out.data(), image.data() + offset, out.size());
  return {};
}

IoResult<void> FaultInjectingBackend::set_len(std::uint64_t length) {
  std::lock_guard lock(disk_->mutex_);
  if (auto error = disk_->begin(DiskOp::SetLen, 0, length)) return common::unexpected(std::move(*error));
  JournalEntry change{JournalEntry::Kind::SetLen, 0, length, {}};
  apply_entry(disk_->current_, change);
  // The journal takes its copy before the pending list moves the entry away.
  if (disk_->journalling_) disk_->journal_.push_back(change);
  disk_->pending_.push_back(std::move(change));
  return {};
}

IoResult<void> FaultInjectingBackend::sync_data(bool /*eventual*/) {
  std::lock_guard lock(disk_->mutex_);
  // A failed sync returns here with the pending changes untouched, so a crash may still lose them.
  if (auto error = disk_->begin(DiskOp::Sync, 0, 0)) return common::unexpected(std::move(*error));
  // The durable image plus the pending changes in order is the current one;
  // applying them costs what they wrote rather than a copy of the file.
  for (const JournalEntry& change : disk_->pending_) apply_entry(disk_->durable_, change);
  disk_->pending_.clear();
  // The marker goes only into the journal, where PowerCuts looks for it; the pending list holds no
  // syncs.
  if (disk_->journalling_) disk_->journal_.push_back({JournalEntry::Kind::Sync, 0, 0, {}});
  return {};
}

IoResult<void> FaultInjectingBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::lock_guard lock(disk_->mutex_);
  if (auto error = disk_->begin(DiskOp::Write, offset, data.size())) return common::unexpected(std::move(*error));
  JournalEntry change{JournalEntry::Kind::Write, offset, 0, std::vector<std::uint8_t>(data.begin(), data.end())};
  apply_entry(disk_->current_, change);
  if (disk_->journalling_) disk_->journal_.push_back(change);
  disk_->pending_.push_back(std::move(change));
  return {};
}

IoResult<void> FaultInjectingBackend::write_vectored(std::uint64_t offset,
                                                     std::span<const std::span<const std::uint8_t>> pieces) {
  // One call, one change: a power loss may keep a prefix of the whole run.
  std::vector<std::uint8_t> joined;
  for (std::span<const std::uint8_t> piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  // write() locks the mutex and calls begin(), so locking here as well would deadlock.
  return write(offset, joined);
}

const char* cut_form_name(CutForm form) {
  switch (form) {
    case CutForm::Drop: return "drop";
    case CutForm::Prefix: return "prefix";
    case CutForm::Subset: return "subset";
    case CutForm::Torn512: return "torn at 512-byte sectors";
    case CutForm::Torn4096: return "torn at 4 KiB sectors";
  }
  return "?";
}

namespace {

// Calls `fn(from, to)` for each piece of a write cut at the file's
// `sector`-byte boundaries.
template <typename Fn>
void for_each_sector(const JournalEntry& write, std::uint64_t sector, Fn&& fn) {
  std::size_t from = 0;
  while (from < write.bytes.size()) {
    const std::uint64_t at = write.offset + from;
    // The first piece ends at the next file boundary, not after `sector` bytes. For 1000 bytes at
    // offset 700 with 512-byte sectors, the pieces are [0, 324), [324, 836) and [836, 1000).
    const auto to =
        static_cast<std::size_t>(std::min<std::uint64_t>(write.bytes.size(), from + (sector - at % sector)));
    fn(from, to);
    from = to;
  }
}

}  // namespace

PowerCuts::PowerCuts(std::vector<std::uint8_t> start, std::vector<JournalEntry> journal)
    : start_(std::move(start)), journal_(std::move(journal)), durable_(start_) {}

std::vector<std::uint8_t> PowerCuts::image(std::size_t cut, CutForm form, std::uint64_t seed) {
  cut = std::min(cut, journal_.size());
  std::size_t last_sync = 0;
  // `last_sync` counts entries up to and including the sync. For write, sync, write and cut = 3 it
  // is 2, leaving one pending entry.
  for (std::size_t i = cut; i > 0; --i) {
    if (journal_[i - 1].kind == JournalEntry::Kind::Sync) {
      last_sync = i;
      break;
    }
  }
  // `durable_` can only be rolled forward, so a cut before an already replayed sync starts again
  // from `start_`.
  if (last_sync < synced_) {
    durable_ = start_;
    synced_ = 0;
  }
  for (; synced_ < last_sync; ++synced_) apply_entry(durable_, journal_[synced_]);

  std::vector<std::uint8_t> image = durable_;
  common::SeededRandom random(seed);
  const std::size_t pending = cut - last_sync;
  switch (form) {
    case CutForm::Drop: break;
    case CutForm::Prefix: {
      const std::size_t whole = random.below(pending + 1);
      for (std::size_t i = 0; i < whole; ++i) apply_entry(image, journal_[last_sync + i]);
      // The first test also keeps the index inside the cut. A length change in this place is
      // dropped whole, as it has no sectors.
      if (whole < pending && journal_[last_sync + whole].kind == JournalEntry::Kind::Write) {
        const JournalEntry& next = journal_[last_sync + whole];
        std::vector<std::size_t> ends;
        for_each_sector(next, 512, [&](std::size_t, std::size_t to) { ends.push_back(to); });
        // May be 0 or every sector. With ends 324, 836 and 1000, drawing 2 keeps the first 836
        // bytes; an empty write has no ends and draws 0.
        const std::size_t sectors = random.below(ends.size() + 1);
        if (sectors > 0) apply_range(image, next, 0, ends[sectors - 1]);
      }
      break;
    }
    case CutForm::Subset:
      for (std::size_t i = last_sync; i < cut; ++i)
        if (random.below(2) == 1) apply_entry(image, journal_[i]);
      break;
    case CutForm::Torn512:
    case CutForm::Torn4096: {
      const std::uint64_t sector = form == CutForm::Torn512 ? 512 : 4096;
      for (std::size_t i = last_sync; i < cut; ++i) {
        const JournalEntry& entry = journal_[i];
        if (entry.kind != JournalEntry::Kind::Write) {
          if (random.below(2) == 1) apply_entry(image, entry);
          continue;
        }
        for_each_sector(entry, sector, [&](std::size_t from, std::size_t to) {
          // Each sector is drawn separately, so a kept one may follow a dropped one; the gap keeps
          // its old bytes, or zeros past the old end.
          if (random.below(2) == 1) apply_range(image, entry, from, to);
        });
      }
      break;
    }
  }
  return image;
}

}  // namespace lumo
