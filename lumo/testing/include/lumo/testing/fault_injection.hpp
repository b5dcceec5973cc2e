// A simulated disk and a backing store over it that fails on command.
//
// `SimulatedDisk` keeps two images of the file: `current` (what reads see:
// every write and length change applied) and `durable` (the state at the
// last sync), plus the list of changes made since that sync. A simulated
// power loss is `crash_image`: the durable image with none, all, or a random
// subset of the pending changes applied in order, optionally with one write
// torn (only a prefix of it reaches the disk).
//
// Faults are planned on the disk, so a test can plan them after the page
// store has taken the backend:
// - `fail_operation(n)`: the n-th backend call from now (1-based, any kind)
//   fails once with an I/O error; `fail_next(op)` does the same for the
//   next call of one kind.
// - `crash_after_changes(k)`: after k more writes, syncs or length changes,
//   the disk loses power: that call and every later call fails and changes
//   nothing.
//
// A disk may also keep a journal of every change with its bytes
// (`keep_journal`), from which `PowerCuts` rebuilds the file a power cut at
// any earlier moment would have left.
//
// Used by tests only. Thread-safety: every method of the disk takes its
// mutex; a `PowerCuts` belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumo/backing_store.hpp"

namespace lumo {

enum class CrashMode : std::uint8_t {
  // Only what was synced survives.
  DropAll,
  // Every write reached the disk, though not all of them were synced.
  KeepAll,
  // A random subset of the pending changes survives.
  RandomSubset,
  // A random subset survives and one of the kept writes is torn.
  RandomSubsetTearOne,
};

enum class DiskOp : std::uint8_t { Len, Read, Write, SetLen, Sync };

struct DiskOpRecord {
  DiskOp op;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One change of the file, or a sync, as the disk keeps its changes until
// the next sync and its journal keeps them all.
struct JournalEntry {
  enum class Kind : std::uint8_t { Write, SetLen, Sync };
  Kind kind = Kind::Write;
  std::uint64_t offset = 0;         // writes
  std::uint64_t length = 0;         // length changes
  std::vector<std::uint8_t> bytes;  // writes
};

class SimulatedDisk {
 public:
  SimulatedDisk() = default;
  // A disk whose file already holds `image`, all of it durable.
  explicit SimulatedDisk(std::vector<std::uint8_t> image);

  std::vector<std::uint8_t> current() const;
  std::vector<std::uint8_t> durable() const;
  // Number of writes and length changes since the last sync.
  std::size_t pending_changes() const;
  // The file as a power loss at this moment would leave it.
  std::vector<std::uint8_t> crash_image(CrashMode mode, std::uint64_t seed) const;

  void fail_operation(std::uint64_t n);
  // The next call of kind `op` fails once with an I/O error.
  void fail_next(DiskOp op);
  void crash_after_changes(std::uint64_t k);
  // True once a planned crash has happened.
  bool crashed() const;
  // Every backend call so far, in order.
  std::vector<DiskOpRecord> log() const;
  void clear_log();
  // From now on every write (with its bytes), length change and sync that
  // succeeds is kept, in order, in the journal.
  void keep_journal();
  std::size_t journal_size() const;
  // The journal so far; the disk's journal starts empty again.
  std::vector<JournalEntry> take_journal();

 private:
  friend class FaultInjectingBackend;

  // Counts one call; gives the injected error when this call must fail.
  std::optional<IoError> begin(DiskOp op, std::uint64_t offset, std::uint64_t length);

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> current_;
  std::vector<std::uint8_t> durable_;
  // The writes and length changes since the last sync, in order.
  std::vector<JournalEntry> pending_;
  std::vector<DiskOpRecord> log_;
  std::optional<std::uint64_t> fail_in_;
  std::optional<DiskOp> fail_kind_;
  std::optional<std::uint64_t> crash_in_;
  bool crashed_ = false;
  bool journalling_ = false;
  std::vector<JournalEntry> journal_;
};

// What a power cut keeps of the changes made since the last sync that
// completed. Syncs that completed are always kept whole.
enum class CutForm : std::uint8_t {
  // None of them.
  Drop,
  // The first n of them, n at random, and of the next one a random number
  // of its leading 512-byte sectors: a disk that wrote in order.
  Prefix,
  // Each of them, or not, at random.
  Subset,
  // Each 512-byte (or 4 KiB) sector of each write, and each length change,
  // at random: a disk that reorders and tears writes, though never inside
  // one sector.
  Torn512,
  Torn4096,
};
inline constexpr std::array<CutForm, 5> kCutForms = {CutForm::Drop, CutForm::Prefix, CutForm::Subset, CutForm::Torn512,
                                                     CutForm::Torn4096};
const char* cut_form_name(CutForm form);

// The files a power cut would leave at each point of a journal that began
// on the file `start`.
class PowerCuts {
 public:
  PowerCuts(std::vector<std::uint8_t> start, std::vector<JournalEntry> journal);

  std::size_t size() const { return journal_.size(); }
  const std::vector<JournalEntry>& journal() const { return journal_; }
  // The file after a cut that came once the first `cut` entries had been
  // issued: everything up to the last sync among them, and what `form`
  // keeps (drawn with `seed`) of the ones after it. Fastest when called
  // with growing `cut`.
  std::vector<std::uint8_t> image(std::size_t cut, CutForm form, std::uint64_t seed);

 private:
  std::vector<std::uint8_t> start_;
  std::vector<JournalEntry> journal_;
  // The durable file after the first `synced_` entries (the last of them a
  // sync, or none).
  std::vector<std::uint8_t> durable_;
  std::size_t synced_ = 0;
};

class FaultInjectingBackend final : public BackingStore {
 public:
  explicit FaultInjectingBackend(std::shared_ptr<SimulatedDisk> disk) : disk_(std::move(disk)) {}

  std::string debug() const override { return "FaultInjectingBackend"; }
  IoResult<std::uint64_t> len() override;
  IoResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  IoResult<void> set_len(std::uint64_t length) override;
  IoResult<void> sync_data(bool eventual) override;
  IoResult<void> write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  // One write of the joined pieces (one call, one change).
  IoResult<void> write_vectored(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) override;

 private:
  std::shared_ptr<SimulatedDisk> disk_;
};

}  // namespace lumo
