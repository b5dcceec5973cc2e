// File header and commit slots: byte form, damage detection and the choice
// of the primary slot after a crash.
#include "tree_store/page_store/header.hpp"

#include <gtest/gtest.h>

#include "tree_store/page_store/xxh3.hpp"

namespace lumo {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kRegionPages = 1u << 20;

// Asks for 1052672 usable bytes, which is 257 pages of 4096 and far below one full region. The
// layout therefore has no full region and a trailing one of 257 pages, the numbers the byte checks
// below rely on.
FileLayout fresh_layout() { return FileLayout::for_usable_size(1048576 + 4096, kRegionPages, kPage); }

// Leaves the system root unset between two roots that are set, so a round trip also shows that
// presence is kept per root. Distinct ids let a test tell which slot it got back.
CommitSlot slot_with_roots(std::uint64_t id) {
  CommitSlot slot;
  slot.version = FILE_FORMAT_VERSION3;
  slot.user_root = TreeRoot{PageId{0, 17, 0}, Hash128{999, 0}, 42};
  slot.freed_tree_root = TreeRoot{PageId{1, 2, 3}, Hash128{0x1122334455667788ULL, 0x99AABBCCDDEEFF00ULL}, 7};
  slot.transaction_id = TransactionId{id};
  return slot;
}

// Assembles the value byte by byte, so the expectations hold on any host byte order and don't lean
// on the encoder's own helpers. The top byte is widened first because shifting a promoted int left
// by 24 could reach the sign bit.
std::uint32_t u32_at(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
std::uint64_t u64_at(const std::uint8_t* p) { return u32_at(p) | std::uint64_t{u32_at(p + 4)} << 32; }

// Pins the on-disk byte positions with literal numbers. A round trip alone would miss a change
// made to encoder and decoder together, which would leave existing files unreadable.
TEST(FileHeader, NewFileHeaderGoldenBytes) {
  CommitSlot empty;
  empty.version = FILE_FORMAT_VERSION2;
  FileHeader header(fresh_layout(), PageId{0, 256, 0}, empty);
  header.set_two_phase_commit(true);
  const auto bytes = header.encode(true);

  const std::uint8_t magic[] = {'l', 'u', 'm', 'o', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
  EXPECT_TRUE(std::equal(std::begin(magic), std::end(magic), bytes.begin()));
  EXPECT_EQ(bytes[9], 0b100);  // primary 0, recovery clear, two-phase set
  EXPECT_EQ(bytes[10] | bytes[11], 0);
  EXPECT_EQ(u32_at(&bytes[12]), 4096u);
  EXPECT_EQ(u32_at(&bytes[16]), 130u);
  EXPECT_EQ(u32_at(&bytes[20]), 1048576u);
  EXPECT_EQ(u32_at(&bytes[24]), 0u);
  // With no full region the file consists of the trailing one: 1052672 / 4096 = 257 data pages.
  EXPECT_EQ(u32_at(&bytes[28]), 257u);
  EXPECT_EQ(u64_at(&bytes[32]), 256u);
  EXPECT_TRUE(std::all_of(&bytes[40], &bytes[64], [](std::uint8_t b) { return b == 0; }));
  // The slots start at 64 and 64 + 128 = 192, so the second ends exactly at byte 320. Each
  // checksum covers the slot's first 112 bytes, version byte included, and fills the remaining 16,
  // low half first.
  for (std::size_t slot : {64u, 192u}) {
    EXPECT_EQ(bytes[slot], 2);
    EXPECT_TRUE(std::all_of(&bytes[slot + 1], &bytes[slot + 112], [](std::uint8_t b) { return b == 0; }));
    const Hash128 sum = xxh3_128(std::span(&bytes[slot], 112));
    EXPECT_EQ(u64_at(&bytes[slot + 112]), sum.low);
    EXPECT_EQ(u64_at(&bytes[slot + 120]), sum.high);
  }

  auto decoded = FileHeader::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header, header);
  EXPECT_FALSE(decoded->repair_info.invalid_magic_number);
  EXPECT_FALSE(decoded->repair_info.primary_corrupted);
  EXPECT_FALSE(decoded->repair_info.secondary_corrupted);
  EXPECT_EQ(*decoded->header.layout(), fresh_layout());
}

// A missing magic must not stop the other fields from being decoded. The slots differ and slot 1
// is primary, so mixing up the slots or losing the primary bit would show.
TEST(FileHeader, RoundTripsWithoutMagic) {
  FileHeader header(fresh_layout(), PageId{0, 256, 0}, slot_with_roots(3));
  header.set_slot(1, slot_with_roots(4));
  header.set_primary_index(1);
  header.set_recovery_required(true);
  auto decoded = FileHeader::decode(header.encode(false));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->repair_info.invalid_magic_number);
  EXPECT_EQ(decoded->header, header);
  EXPECT_EQ(decoded->header.primary_slot().transaction_id, TransactionId{4});
}

TEST(FileHeader, FlagBitsAboveTwoAreIgnored) {
  FileHeader header(fresh_layout(), PageId{0, 256, 0}, slot_with_roots(1));
  auto bytes = header.encode(true);
  // 0xF8 sets bits 3 to 7 and leaves the three defined flags alone. The decoded header must equal
  // the one without them, so unknown bits are dropped and not reported.
  bytes[9] |= 0xF8;
  auto decoded = FileHeader::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header, header);
}

TEST(CommitSlot, AbsentRootsAreZeroAndPresenceIsAnyNonZeroByte) {
  CommitSlot empty;
  const auto bytes = empty.encode();
  EXPECT_TRUE(std::all_of(&bytes[1], &bytes[104], [](std::uint8_t b) { return b == 0; }));
  auto decoded = CommitSlot::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->slot, empty);

  const CommitSlot full = slot_with_roots(9);
  auto full_bytes = full.encode();
  // The presence bytes come first, one per root: byte 1 is set for the user root, byte 2 stays 0
  // for the absent system root. The user root's fields then start at byte 8.
  EXPECT_EQ(full_bytes[1], 1);
  EXPECT_EQ(full_bytes[2], 0);
  EXPECT_EQ(u64_at(&full_bytes[8]), (PageId{0, 17, 0}).pack());
  EXPECT_EQ(u64_at(&full_bytes[16]), 999u);
  EXPECT_EQ(u64_at(&full_bytes[32]), 42u);
  EXPECT_EQ(u64_at(&full_bytes[104]), 9u);
  decoded = CommitSlot::decode(full_bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->slot, full);
  EXPECT_FALSE(decoded->corrupted);
}

// Flips one bit at a time in bytes 1 to 111, the checksummed part after the version. Byte 0 is
// left out because a changed version can make decoding fail outright: 3 with bit 1 flipped is 1,
// which gives an error and no flag.
TEST(CommitSlot, EveryFlippedBitIsCorruption) {
  const auto good = slot_with_roots(5).encode();
  for (std::size_t byte = 1; byte < 112; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bytes = good;
      bytes[byte] ^= static_cast<std::uint8_t>(1 << bit);
      auto decoded = CommitSlot::decode(bytes);
      ASSERT_TRUE(decoded.has_value());
      ASSERT_TRUE(decoded->corrupted) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(CommitSlot, VersionByte) {
  const auto good = slot_with_roots(5).encode();
  // Replaces only the version byte and keeps the old checksum. Versions 0, 1 and 4 upwards must be
  // refused by number before the checksum matters, while 2 is accepted and then flagged.
  auto with_version = [&](std::uint8_t v) {
    auto bytes = good;
    bytes[0] = v;
    return CommitSlot::decode(bytes);
  };
  auto v1 = with_version(1);
  ASSERT_FALSE(v1.has_value());
  EXPECT_EQ(v1.error(), OpenError(OpenError::UpgradeRequired{1}));
  for (std::uint8_t v : {0, 4, 200, 255}) {
    auto bad = with_version(v);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "DB corrupted: Expected file format version <= 3, found " + std::to_string(v));
  }
  // 3 to 2 keeps the fields but breaks the checksum.
  auto v2 = with_version(2);
  ASSERT_TRUE(v2.has_value());
  EXPECT_TRUE(v2->corrupted);
  EXPECT_EQ(v2->slot.version, 2);
}

// An unsupported version in either slot fails the whole decode, even with the primary intact,
// whereas a checksum mismatch merely sets a flag that the choice of primary can work around.
TEST(FileHeader, SlotVersionErrorsWinOverAnIntactSlot) {
  FileHeader header(fresh_layout(), PageId{0, 256, 0}, slot_with_roots(1));
  auto bytes = header.encode(true);
  bytes[192] = 7;  // slot 1, which is not even primary
  auto decoded = FileHeader::decode(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(), "DB corrupted: Expected file format version <= 3, found 7");
  // One byte short of the 320 that a header needs.
  ASSERT_FALSE(FileHeader::decode(std::span(bytes).first(319)).has_value());
}

// Damage is passed in through `HeaderRepairInfo` while the slots themselves stay intact, so the
// cases exercise the decision alone and not the checksum.
TEST(FileHeader, ChoosesThePrimaryAfterACrash) {
  struct Case {
    bool two_phase;
    bool primary_corrupted;
    bool secondary_corrupted;
    std::uint64_t secondary_id;          // the primary holds id 7
    std::optional<std::uint8_t> chosen;  // none: the error text below
    const char* error;
  };
  // Without two-phase commit the secondary wins if it is intact and either newer (8 against 7) or
  // the primary is damaged, even when older (6). A tie at 7 keeps the primary. With two-phase
  // commit the primary is kept although the secondary is newer, and a damaged primary is an error
  // even beside an intact secondary.
  const Case cases[] = {
      {false, false, false, 8, 1, nullptr},
      {false, false, true, 8, 0, nullptr},
      {false, false, false, 7, 0, nullptr},
      {false, false, false, 6, 0, nullptr},
      {false, true, false, 6, 1, nullptr},
      {false, true, true, 8, std::nullopt, "DB corrupted: Both commit slots are corrupted"},
      {true, false, false, 8, 0, nullptr},
      {true, true, false, 8, std::nullopt, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {true, true, true, 8, std::nullopt, "DB corrupted: Primary is corrupted despite 2-phase commit"},
  };
  for (const Case& c : cases) {
    FileHeader header(fresh_layout(), PageId{0, 256, 0}, slot_with_roots(7));
    header.set_slot(1, slot_with_roots(c.secondary_id));
    header.set_two_phase_commit(c.two_phase);
    auto result =
        header.choose_primary_after_crash(HeaderRepairInfo{false, c.primary_corrupted, c.secondary_corrupted});
    if (c.chosen) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(header.primary_index(), *c.chosen);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

TEST(FileHeader, DamagedLayoutWordsAreCorruption) {
  FileHeader header(fresh_layout(), PageId{0, 256, 0}, slot_with_roots(1));
  const auto good = header.encode(true);
  struct Case {
    std::size_t offset;
    std::uint32_t value;
  };
  // Each row overwrites one stored word: offset 12 is the page size, 16 the header pages, 20 the
  // full region's data pages, 24 the full region count and 28 the trailing data pages.
  const Case cases[] = {
      {20, 0},         // full regions without data pages
      {20, 1000},      // not a power of two
      {20, 1u << 21},  // above 2^20 pages
      {16, 129},       // fewer header pages than the allocator needs
      {16, 0xFFFFFFFF},
      {12, 100},             // page size below the header
      {12, 4097},            // not a power of two
      {28, (1u << 20) + 1},  // trailing region larger than a full one
      {24, 0xFFFFFFFF},      // more regions than a page id can name
  };
  for (const Case& c : cases) {
    auto bytes = good;
    store_le32(&bytes[c.offset], c.value);
    auto decoded = FileHeader::decode(bytes);
    // Decoding still succeeds because the layout words lie outside both slot checksums; `layout()`
    // is what has to reject them.
    ASSERT_TRUE(decoded.has_value());
    auto layout = decoded->header.layout();
    ASSERT_FALSE(layout.has_value()) << c.offset << " = " << c.value;
    EXPECT_TRUE(layout.error().is<StoreError::Corrupted>());
  }
  // No region at all.
  auto bytes = good;
  // The full region count is already 0 in this header, so clearing the trailing size leaves a file
  // without regions.
  store_le32(&bytes[28], 0);
  EXPECT_FALSE(FileHeader::decode(bytes)->header.layout().has_value());
}

TEST(FileHeader, ReplaceLayoutChangesOnlyTheRegionCountAndTrailingSize) {
  FileHeader header(fresh_layout(), PageId{0, 256, 0}, slot_with_roots(1));
  // Three regions' worth of data plus 5 pages gives 3 full regions and a remainder of 20480 bytes,
  // hence 5 trailing pages.
  const FileLayout grown =
      FileLayout::for_usable_size(std::uint64_t{3} * kRegionPages * kPage + 5 * kPage, kRegionPages, kPage);
  header.replace_layout(grown);
  EXPECT_EQ(header.layout_words().num_full_regions, 3u);
  EXPECT_EQ(header.layout_words().trailing_region_data_pages, 5u);
  EXPECT_EQ(*header.layout(), grown);
  // The base of region 2 is also the length of a file that ends after two full regions, so nothing
  // remains for a trailing one. The 130 header pages must match the header's, since
  // `replace_layout` requires them unchanged.
  const FileLayout exact = FileLayout::from_file_length(grown.region_base(2), 130, kRegionPages, kPage).value();
  header.replace_layout(exact);
  EXPECT_EQ(header.layout_words().num_full_regions, 2u);
  EXPECT_EQ(header.layout_words().trailing_region_data_pages, 0u);
}

}  // namespace
}  // namespace lumo
