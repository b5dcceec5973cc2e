// The file header and its two commit slots.
//
// The database file begins with a 320-byte header: the magic, a flag byte
// (primary slot, recovery required, two-phase commit), the five layout
// words, the region-tracker page and two checksummed commit slots. A commit
// fills the slot that is not primary and makes it primary; after a crash
// `FileHeader::choose_primary_after_crash` picks the slot to trust.
//
// Decoding never trusts the bytes: a damaged header or slot is an error
// value or a flag, never a crash. `FileHeader::layout` validates the layout
// words before anything is addressed with them.
//
// Thread-safety: plain values; the page store guards its live header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "lumo/error.hpp"
#include "tree_store/page_store/base.hpp"
#include "tree_store/page_store/layout.hpp"

namespace lumo {

inline constexpr std::size_t DB_HEADER_SIZE = 320;
inline constexpr std::uint8_t FILE_FORMAT_VERSION1 = 1;
inline constexpr std::uint8_t FILE_FORMAT_VERSION2 = 2;
inline constexpr std::uint8_t FILE_FORMAT_VERSION3 = 3;

// "lumo" followed by 0x1A 0x0A 0xA9 0x0D 0x0A.
inline constexpr std::array<std::uint8_t, 9> kMagicNumber = {'l', 'u', 'm', 'o', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};

inline constexpr std::size_t kCommitSlotSize = 128;

struct CommitSlot {
  std::uint8_t version = FILE_FORMAT_VERSION2;
  std::optional<TreeRoot> user_root;
  std::optional<TreeRoot> system_root;
  std::optional<TreeRoot> freed_tree_root;
  TransactionId transaction_id;

  // The 128-byte slot; the version must be 2 or 3 (invariant).
  std::array<std::uint8_t, kCommitSlotSize> encode() const;

  struct Decoded;
  // Version 1 gives `UpgradeRequired`, a version other than 1, 2 or 3 gives
  // `Corrupted`; a checksum mismatch is only the `corrupted` flag.
  static common::Result<Decoded, OpenError> decode(std::span<const std::uint8_t, kCommitSlotSize> bytes);

  bool operator==(const CommitSlot&) const = default;
};

struct CommitSlot::Decoded {
  CommitSlot slot;
  bool corrupted = false;
};

struct HeaderRepairInfo {
  bool invalid_magic_number = false;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;
};

// The five layout words as stored at offsets 12-31.
struct LayoutWords {
  std::uint32_t page_size = 0;
  std::uint32_t region_header_pages = 0;
  std::uint32_t region_max_data_pages = 0;
  std::uint32_t num_full_regions = 0;
  std::uint32_t trailing_region_data_pages = 0;  // 0: no trailing region
  bool operator==(const LayoutWords&) const = default;
};

class FileHeader {
 public:
  struct Decoded;

  // A header for a new file: primary slot 0, both slots `initial_slot`.
  FileHeader(const FileLayout& layout, PageId region_tracker, const CommitSlot& initial_slot);

  // The 320 header bytes; with `with_magic` false bytes 0-8 are zero (a file
  // being created).
  std::array<std::uint8_t, DB_HEADER_SIZE> encode(bool with_magic) const;
  // Decodes at least 320 bytes (fewer is `Corrupted`). A wrong magic is
  // reported in `HeaderRepairInfo`, not as an error.
  static common::Result<Decoded, OpenError> decode(std::span<const std::uint8_t> bytes);

  // Whether the first 320 bytes of a file are those of a file whose
  // creation stopped before its header's magic was durable, so that nothing
  // was ever committed to it: bytes 0-8 zero, and each commit slot either
  // never written (all zero) or the empty slot of a new file (intact, no
  // root, transaction id 0). Every header written once the creation is done
  // carries the magic, and a header reaches the disk whole or not at all
  // (it lies in one sector), so a file that ever held a commit never
  // answers true.
  static bool never_committed(std::span<const std::uint8_t> bytes);

  // Turns slot damage found by `decode` into a choice of primary slot, or
  // `Corrupted` when no slot can be trusted.
  common::Result<void, StoreError> choose_primary_after_crash(const HeaderRepairInfo& info);

  // The layout the header describes, after checking the layout words: page
  // size a power of two of at least 320 bytes, full-region data pages a
  // power of two no larger than 2^20, header pages as many as such a region
  // needs, trailing data pages no more than a full region's, region count
  // addressable by a page id, and a file length that fits 64 bits.
  common::Result<FileLayout, StoreError> layout() const;
  // Takes the new region count and trailing size. The full region and the
  // header pages must stay the same (invariant).
  void replace_layout(const FileLayout& layout);
  const LayoutWords& layout_words() const { return words_; }

  std::uint8_t primary_index() const { return primary_; }
  std::uint8_t secondary_index() const { return primary_ ^ 1; }
  void set_primary_index(std::uint8_t index);
  void flip_primary() { primary_ ^= 1; }

  const CommitSlot& slot(std::uint8_t index) const { return slots_[index & 1]; }
  CommitSlot& slot(std::uint8_t index) { return slots_[index & 1]; }
  const CommitSlot& primary_slot() const { return slots_[primary_]; }
  CommitSlot& primary_slot() { return slots_[primary_]; }
  const CommitSlot& secondary_slot() const { return slots_[primary_ ^ 1]; }
  CommitSlot& secondary_slot() { return slots_[primary_ ^ 1]; }
  void set_slot(std::uint8_t index, const CommitSlot& slot) { slots_[index & 1] = slot; }

  PageId region_tracker() const { return region_tracker_; }
  void set_region_tracker(PageId page) { region_tracker_ = page; }
  bool recovery_required() const { return recovery_required_; }
  void set_recovery_required(bool value) { recovery_required_ = value; }
  bool two_phase_commit() const { return two_phase_commit_; }
  void set_two_phase_commit(bool value) { two_phase_commit_ = value; }

  bool operator==(const FileHeader&) const = default;

 private:
  FileHeader() = default;

  std::array<CommitSlot, 2> slots_;
  std::uint8_t primary_ = 0;
  bool recovery_required_ = false;
  bool two_phase_commit_ = false;
  LayoutWords words_;
  PageId region_tracker_;
};

struct FileHeader::Decoded {
  FileHeader header;
  HeaderRepairInfo repair_info;
};

}  // namespace lumo
