#include "tree_store/page_store/header.hpp"

#include <algorithm>
#include <bit>

#include "common/invariant.hpp"
#include "tree_store/page_store/buddy_allocator.hpp"
#include "tree_store/page_store/xxh3.hpp"

namespace lumo {
namespace {

// Commit slot, 128 bytes:
//   OFFSET  SIZE  MEANING
//   0       1     format version: 2 or 3
//   1       1     1 if the user-tables root is present, else 0
//   2       1     1 if the system-tables root is present, else 0
//   3       1     1 if the legacy freed-tree root is present, else 0
//   4       4     zero
//   8       32    user-tables root (TreeRoot), zero when absent
//   40      32    system-tables root (TreeRoot), zero when absent
//   72      32    legacy freed-tree root (TreeRoot), zero when absent
//   104     8     TransactionId of the commit
//   112     16    xxh3_128 (seed 0) of bytes 0-111, low 64-bit word first
constexpr std::size_t kSlotUserPresent = 1;
constexpr std::size_t kSlotSystemPresent = 2;
constexpr std::size_t kSlotFreedPresent = 3;
constexpr std::size_t kSlotUserRoot = 8;
constexpr std::size_t kSlotSystemRoot = 40;
constexpr std::size_t kSlotFreedRoot = 72;
constexpr std::size_t kSlotTransactionId = 104;
constexpr std::size_t kSlotChecksum = 112;

// File header, 320 bytes:
//   OFFSET  SIZE  MEANING
//   0       9     magic: "lumo" 0x1A 0x0A 0xA9 0x0D 0x0A (zero while a file is created)
//   9       1     flags: bit 0 primary slot, bit 1 recovery required, bit 2 two-phase
//                 commit; bits 3-7 written 0, ignored when read
//   10      2     zero
//   12      4     page size in bytes
//   16      4     header pages of every region
//   20      4     data pages of a full region
//   24      4     number of full regions
//   28      4     data pages of the trailing region (0: none)
//   32      8     PageId of the region-tracker page (packed)
//   40      24    zero
//   64      128   commit slot 0
//   192     128   commit slot 1
//
// The order of writes. A disk may keep any of the writes made since the last
// completed sync and lose the others, in any order (a flush even writes the
// header, at offset 0, first), but keeps each 512-byte sector whole, so the
// header is written whole or not at all. So every write that makes something
// reachable comes only after a sync has made durable what it names:
// - the magic of a new file: after the layout and the region state it
//   names. Before it, the file holds no commit, and an open makes it anew
//   (`never_committed`); the file only appears under its name once synced;
// - a header naming a longer layout: after the sync of the file's new
//   length; the file is cut only after the sync of a header naming the
//   shorter one;
// - a header whose recovery-required bit is clear: after the sync of the
//   region state it lets a clean open read (the clean close, the end of a
//   repair); while the bit is clear on disk no commit changes the layout;
// - a header that flips the primary slot in the second phase of a two-phase
//   commit: after the sync of the slot and of every page its trees reach;
// - the commit slot of a one-phase commit or of `sync_commits` is written
//   beside its pages, before their sync: the repair checks the slot's trees
//   against their checksums and falls back to the other slot, whose pages no
//   write since its own sync has touched (a page is reused only once no
//   durable commit's trees reach it);
// - the header the open rewrites after a crash: with the recovery-required
//   bit set, since the region state on disk may describe another layout.
constexpr std::size_t kFlags = 9;
constexpr std::size_t kPageSize = 12;
constexpr std::size_t kRegionHeaderPages = 16;
constexpr std::size_t kRegionMaxPages = 20;
constexpr std::size_t kNumFullRegions = 24;
constexpr std::size_t kTrailingPages = 28;
constexpr std::size_t kRegionTracker = 32;
constexpr std::size_t kSlot0 = 64;
constexpr std::size_t kSlot1 = 192;

constexpr std::uint8_t kPrimaryBit = 1;
constexpr std::uint8_t kRecoveryBit = 2;
constexpr std::uint8_t kTwoPhaseBit = 4;

constexpr std::uint32_t kMaxRegionPages = std::uint32_t{1} << 20;
constexpr std::uint64_t kMaxRegions = std::uint64_t{1} << 20;

common::Unexpected<StoreError> corrupt_layout(const std::string& what) {
  return common::unexpected(StoreError::corrupted("invalid layout in file header: " + what));
}

}  // namespace

std::array<std::uint8_t, kCommitSlotSize> CommitSlot::encode() const {
  ZENDRA_INVARIANT(version == FILE_FORMAT_VERSION2 || version == FILE_FORMAT_VERSION3,
                   "assertion failed: self.version == FILE_FORMAT_VERSION2 || self.version == FILE_FORMAT_VERSION3");
  std::array<std::uint8_t, kCommitSlotSize> out{};
  out[0] = version;
  auto put_root = [&](const std::optional<TreeRoot>& root, std::size_t flag, std::size_t at) {
    if (!root) return;
    out[flag] = 1;
    root->encode(out.data() + at);
  };
  put_root(user_root, kSlotUserPresent, kSlotUserRoot);
  put_root(system_root, kSlotSystemPresent, kSlotSystemRoot);
  put_root(freed_tree_root, kSlotFreedPresent, kSlotFreedRoot);
  store_le64(out.data() + kSlotTransactionId, transaction_id.value);
  store_le128(out.data() + kSlotChecksum, xxh3_128(std::span(out.data(), kSlotChecksum), 0));
  return out;
}

common::Result<CommitSlot::Decoded, OpenError> CommitSlot::decode(
    std::span<const std::uint8_t, kCommitSlotSize> bytes) {
  const std::uint8_t version = bytes[0];
  if (version == FILE_FORMAT_VERSION1) return common::unexpected(OpenError::UpgradeRequired{version});
  if (version != FILE_FORMAT_VERSION2 && version != FILE_FORMAT_VERSION3) {
    return common::unexpected(
        StoreError::corrupted("Expected file format version <= 3, found " + std::to_string(version)));
  }
  Decoded decoded;
  decoded.slot.version = version;
  auto get_root = [&](std::size_t flag, std::size_t at) -> std::optional<TreeRoot> {
    if (bytes[flag] == 0) return std::nullopt;
    return TreeRoot::decode(bytes.data() + at);
  };
  decoded.slot.user_root = get_root(kSlotUserPresent, kSlotUserRoot);
  decoded.slot.system_root = get_root(kSlotSystemPresent, kSlotSystemRoot);
  decoded.slot.freed_tree_root = get_root(kSlotFreedPresent, kSlotFreedRoot);
  decoded.slot.transaction_id = TransactionId{load_le64(bytes.data() + kSlotTransactionId)};
  const Hash128 stored = load_le128(bytes.data() + kSlotChecksum);
  decoded.corrupted = stored != xxh3_128(bytes.first(kSlotChecksum), 0);
  return decoded;
}

FileHeader::FileHeader(const FileLayout& layout, PageId region_tracker, const CommitSlot& initial_slot)
    : slots_{initial_slot, initial_slot}, region_tracker_(region_tracker) {
  words_.page_size = layout.page_size();
  words_.region_header_pages = layout.full_region_layout().header_pages();
  words_.region_max_data_pages = layout.full_region_layout().num_pages();
  replace_layout(layout);
}

std::array<std::uint8_t, DB_HEADER_SIZE> FileHeader::encode(bool with_magic) const {
  std::array<std::uint8_t, DB_HEADER_SIZE> out{};
  if (with_magic) std::copy(kMagicNumber.begin(), kMagicNumber.end(), out.begin());
  ZENDRA_INVARIANT(primary_ <= 1, "primary slot index must be 0 or 1");
  std::uint8_t flags = primary_;
  if (recovery_required_) flags |= kRecoveryBit;
  if (two_phase_commit_) flags |= kTwoPhaseBit;
  out[kFlags] = flags;
  store_le32(out.data() + kPageSize, words_.page_size);
  store_le32(out.data() + kRegionHeaderPages, words_.region_header_pages);
  store_le32(out.data() + kRegionMaxPages, words_.region_max_data_pages);
  store_le32(out.data() + kNumFullRegions, words_.num_full_regions);
  store_le32(out.data() + kTrailingPages, words_.trailing_region_data_pages);
  store_le64(out.data() + kRegionTracker, region_tracker_.pack());
  const auto slot0 = slots_[0].encode();
  const auto slot1 = slots_[1].encode();
  std::copy(slot0.begin(), slot0.end(), out.begin() + kSlot0);
  std::copy(slot1.begin(), slot1.end(), out.begin() + kSlot1);
  return out;
}

common::Result<FileHeader::Decoded, OpenError> FileHeader::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < DB_HEADER_SIZE) {
    return common::unexpected(StoreError::corrupted("file header is " + std::to_string(bytes.size()) +
                                                    " bytes, expected " + std::to_string(DB_HEADER_SIZE)));
  }
  Decoded decoded;
  FileHeader& header = decoded.header;
  decoded.repair_info.invalid_magic_number = !std::equal(kMagicNumber.begin(), kMagicNumber.end(), bytes.begin());
  const std::uint8_t flags = bytes[kFlags];
  header.primary_ = flags & kPrimaryBit;
  header.recovery_required_ = (flags & kRecoveryBit) != 0;
  header.two_phase_commit_ = (flags & kTwoPhaseBit) != 0;
  header.words_.page_size = load_le32(bytes.data() + kPageSize);
  header.words_.region_header_pages = load_le32(bytes.data() + kRegionHeaderPages);
  header.words_.region_max_data_pages = load_le32(bytes.data() + kRegionMaxPages);
  header.words_.num_full_regions = load_le32(bytes.data() + kNumFullRegions);
  header.words_.trailing_region_data_pages = load_le32(bytes.data() + kTrailingPages);
  header.region_tracker_ = PageId::unpack(load_le64(bytes.data() + kRegionTracker));

  bool corrupted[2] = {false, false};
  const std::size_t offsets[2] = {kSlot0, kSlot1};
  for (int i = 0; i < 2; ++i) {
    auto slot = CommitSlot::decode(bytes.subspan(offsets[i]).first<kCommitSlotSize>());
    if (!slot) return common::unexpected(std::move(slot).error());
    header.slots_[i] = slot->slot;
    corrupted[i] = slot->corrupted;
  }
  decoded.repair_info.primary_corrupted = corrupted[header.primary_];
  decoded.repair_info.secondary_corrupted = corrupted[header.primary_ ^ 1];
  return decoded;
}

bool FileHeader::never_committed(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < DB_HEADER_SIZE) return false;
  auto zero = [](std::span<const std::uint8_t> part) {
    return std::all_of(part.begin(), part.end(), [](std::uint8_t b) { return b == 0; });
  };
  if (!zero(bytes.first(kMagicNumber.size()))) return false;
  for (std::size_t offset : {kSlot0, kSlot1}) {
    const auto slot_bytes = bytes.subspan(offset).first<kCommitSlotSize>();
    if (zero(slot_bytes)) continue;
    auto slot = CommitSlot::decode(slot_bytes);
    if (!slot || slot->corrupted) return false;
    const CommitSlot& empty = slot->slot;
    if (empty.user_root || empty.system_root || empty.freed_tree_root || empty.transaction_id.value != 0) return false;
  }
  return true;
}

common::Result<void, StoreError> FileHeader::choose_primary_after_crash(const HeaderRepairInfo& info) {
  if (two_phase_commit_) {
    if (info.primary_corrupted) {
      return common::unexpected(StoreError::corrupted("Primary is corrupted despite 2-phase commit"));
    }
    return {};
  }
  if (info.primary_corrupted) {
    if (info.secondary_corrupted) return common::unexpected(StoreError::corrupted("Both commit slots are corrupted"));
    flip_primary();
    return {};
  }
  if (!info.secondary_corrupted && secondary_slot().transaction_id > primary_slot().transaction_id) flip_primary();
  return {};
}

common::Result<FileLayout, StoreError> FileHeader::layout() const {
  const LayoutWords& w = words_;
  if (w.region_max_data_pages == 0) return corrupt_layout("a full region has no data pages");
  if (!std::has_single_bit(w.page_size) || w.page_size < DB_HEADER_SIZE) {
    return corrupt_layout("page size " + std::to_string(w.page_size) + " is not a power of two of at least 320");
  }
  if (!std::has_single_bit(w.region_max_data_pages) || w.region_max_data_pages > kMaxRegionPages) {
    return corrupt_layout("region data pages " + std::to_string(w.region_max_data_pages) +
                          " is not a power of two of at most 2^20");
  }
  const std::uint32_t needed = RegionPageAllocator::header_pages_for(w.page_size, w.region_max_data_pages);
  if (w.region_header_pages != needed) {
    return corrupt_layout("region header pages " + std::to_string(w.region_header_pages) + " where " +
                          std::to_string(needed) + " are needed");
  }
  if (w.trailing_region_data_pages > w.region_max_data_pages) {
    return corrupt_layout("trailing region of " + std::to_string(w.trailing_region_data_pages) +
                          " pages is larger than a full region");
  }
  const std::uint64_t regions =
      static_cast<std::uint64_t>(w.num_full_regions) + (w.trailing_region_data_pages != 0 ? 1 : 0);
  if (regions == 0) return corrupt_layout("no regions");
  if (regions > kMaxRegions) return corrupt_layout(std::to_string(regions) + " regions exceed what pages address");
  // With at most 2^20 regions of at most 2^20 + header pages of at most 2^31
  // bytes the length stays far below 2^64, but it is checked all the same.
  const std::uint64_t region_len = static_cast<std::uint64_t>(w.page_size) *
                                   (static_cast<std::uint64_t>(w.region_header_pages) + w.region_max_data_pages);
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(region_len, regions, &total) || __builtin_add_overflow(total, w.page_size, &total)) {
    return corrupt_layout("file length overflows");
  }
  const RegionLayout full(w.region_max_data_pages, w.region_header_pages, w.page_size);
  std::optional<RegionLayout> trailing;
  if (w.trailing_region_data_pages != 0) {
    trailing = RegionLayout(w.trailing_region_data_pages, w.region_header_pages, w.page_size);
  }
  return FileLayout(full, w.num_full_regions, trailing);
}

void FileHeader::replace_layout(const FileLayout& layout) {
  const RegionLayout& full = layout.full_region_layout();
  ZENDRA_INVARIANT(full.num_pages() == words_.region_max_data_pages &&
                       full.header_pages() == words_.region_header_pages && full.page_size() == words_.page_size,
                   "replace_layout: the full region layout must not change");
  if (const auto& trailing = layout.trailing_region()) {
    ZENDRA_INVARIANT(
        trailing->header_pages() == words_.region_header_pages && trailing->page_size() == words_.page_size,
        "replace_layout: the trailing region must match the full region");
  }
  words_.num_full_regions = layout.num_full_regions();
  words_.trailing_region_data_pages = layout.trailing_region() ? layout.trailing_region()->num_pages() : 0;
}

void FileHeader::set_primary_index(std::uint8_t index) {
  ZENDRA_INVARIANT(index <= 1, "primary slot index must be 0 or 1");
  primary_ = index;
}

}  // namespace lumo
