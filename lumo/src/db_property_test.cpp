// Stored form of a new database, snapshots under churn, space reuse, and one
// writer beside many readers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/random.hpp"
#include "lumo/testing/db_test_support.hpp"
#include "tree_store/page_store/layout.hpp"

namespace lumo::testing {
namespace {

// The first test reads the raw bytes that a closed database leaves on a simulated disk. The
// little-endian helpers feed a hand-written leaf decoder, and the decoded table definitions are
// compared byte for byte with ones built by hand, so a format change shows even if the engine
// still reads its own files. The other two tests work through the database handle, overwriting a
// few keys many times beside open readers. Each test makes its own disk, so they share no state
// and need no order.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t le64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return le32(b, at) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}

// The entries of a leaf with variable keys and values, read by hand: type 1,
// count at 2, key end offsets, value end offsets, keys, values.
std::map<std::string, Bytes> decode_leaf(const std::vector<std::uint8_t>& page) {
  EXPECT_EQ(page[0], 1) << "not a leaf";
  const std::size_t n = page[2] | page[3] << 8;
  std::map<std::string, Bytes> out;
  // Both offset arrays take 4 bytes an entry after the 4-byte start, so with n = 1 the keys begin
  // at 12.
  std::size_t key_start = 4 + 8 * n;
  // Values begin where the last key ends. The index n - 1 needs a leaf with at least one entry.
  std::size_t value_start = le32(page, 4 + 4 * (n - 1));
  for (std::size_t i = 0; i < n; ++i) {
    // Offsets count from the start of the page and give ends only, so each start is the end before
    // it.
    const std::size_t key_end = le32(page, 4 + 4 * i);
    const std::size_t value_end = le32(page, 4 + 4 * n + 4 * i);
    out.emplace(std::string(page.begin() + key_start, page.begin() + key_end),
                Bytes(page.begin() + value_start, page.begin() + value_end));
    key_start = key_end;
    value_start = value_end;
  }
  return out;
}

// Builds the expected definition of a table without a root: bytes 1 to 41 stay zero. An absent
// width leaves both its flag and its four bytes zero, while a width of 16 gives 1, 16, 0, 0, 0.
Bytes definition(std::uint8_t kind, std::optional<std::uint32_t> key_width, std::optional<std::uint32_t> value_width,
                 std::string_view key_type, std::string_view value_type) {
  Bytes b(64, 0);
  b[0] = kind;
  b[42] = key_width ? 1 : 0;
  for (int i = 0; i < 4; ++i) b[43 + i] = static_cast<std::uint8_t>(key_width.value_or(0) >> (8 * i));
  b[47] = value_width ? 1 : 0;
  for (int i = 0; i < 4; ++i) b[48 + i] = static_cast<std::uint8_t>(value_width.value_or(0) >> (8 * i));
  b[52] = 1;
  b[56] = 1;
  // Counts the key type's name with the 1 in front of it, which tells where the value type starts.
  // "&str" gives 5 and "&[u8]" takes 6 more bytes, so that definition is 64 + 5 + 6 = 75 bytes
  // long.
  b[60] = static_cast<std::uint8_t>(key_type.size() + 1);
  b.push_back(1);
  b.insert(b.end(), key_type.begin(), key_type.end());
  b.push_back(1);
  b.insert(b.end(), value_type.begin(), value_type.end());
  return b;
}

TEST(StoredForm, ANewDatabaseWithTheMessagesTable) {
  auto disk = std::make_shared<SimulatedDisk>();
  {
    auto db = open_on(disk);
    ASSERT_TRUE(db.has_value());
    auto txn = db->begin_write();
    { ASSERT_TRUE(txn->open_table(messages()).has_value()); }
    // The table handle has to be gone by now, because a commit is refused while one is open.
    ASSERT_TRUE(txn->commit().has_value());
  }
  // Taken after the block has destroyed the handle, so that the closing commit is included.
  const std::vector<std::uint8_t> file = disk->durable();
  // Header flags after a clean close: recovery bit clear, and the closing
  // commit was two-phase.
  const std::uint8_t flags = file[9];
  EXPECT_EQ(flags & 2, 0);
  EXPECT_EQ(flags & 4, 4);
  // Bit 0 of the flags picks the primary commit slot: 0 gives offset 64, 1 gives 192.
  const std::size_t slot = 64 + 128 * (flags & 1);
  EXPECT_EQ(file[slot], 2) << "format version";
  ASSERT_EQ(file[slot + 1], 1) << "user root present";
  ASSERT_EQ(file[slot + 2], 1) << "system root present";

  const std::uint32_t page_size = le32(file, 12);
  const FileLayout layout(RegionLayout(le32(file, 20), le32(file, 16), page_size), le32(file, 24),
                          le32(file, 28)
                              ? std::optional<RegionLayout>(RegionLayout(le32(file, 28), le32(file, 16), page_size))
                              : std::nullopt);
  // Takes the file offset of a packed page id, not the id itself, and copies out the page it
  // names.
  auto page_at = [&](std::size_t root_at) {
    const PageSpan span = layout.page_offset(PageId::unpack(le64(file, root_at)));
    return std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(span.offset),
                                     file.begin() + static_cast<std::ptrdiff_t>(span.offset + span.length));
  };

  const auto user = decode_leaf(page_at(slot + 8));
  ASSERT_EQ(user.size(), 1u);
  ASSERT_EQ(user.count("messages"), 1u);
  EXPECT_EQ(user.at("messages"), definition(3, std::nullopt, std::nullopt, "&str", "&[u8]"));
  EXPECT_EQ(user.at("messages").size(), 75u);
  EXPECT_EQ(le64(file, slot + 8 + 24), 1u) << "the user directory holds one entry";

  const auto system = decode_leaf(page_at(slot + 40));
  std::vector<std::string> names;
  // The map iterates in key order, so the names come out sorted whatever their order in the page.
  for (const auto& [name, def] : system) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"allocator_state", "data_pages_allocated", "data_pages_unreachable",
                                             "system_pages_unreachable"}));
  const Bytes page_list = definition(3, 16, std::nullopt, "lumo::TransactionIdWithPagination", "lumo::PageList");
  for (const char* name : {"data_pages_allocated", "data_pages_unreachable", "system_pages_unreachable"})
    EXPECT_EQ(system.at(name), page_list) << name << " must be empty";
  // The saved allocator state has a root; everything else matches an empty
  // definition of its types.
  Bytes allocator = system.at("allocator_state");
  EXPECT_EQ(allocator[9], 1);
  // The end is exclusive: byte 42, the flag of the key width, is kept and still compared.
  std::fill(allocator.begin() + 1, allocator.begin() + 42, 0);
  EXPECT_EQ(allocator, definition(3, 5, std::nullopt, "lumo::AllocatorStateKey", "&[u8]"));
}

TEST(Snapshots, APinnedReaderSeesItsCommitWhileTheFileStopsGrowingAfterIt) {
  const int commits = full_run() ? 10000 : 1500;
  const int churn = full_run() ? 100000 : 6000;
  auto disk = std::make_shared<SimulatedDisk>();
  auto db = open_on(disk);
  ASSERT_TRUE(db.has_value());
  Content pinned_content;
  for (int k = 0; k < 100; ++k) pinned_content["key" + std::to_string(k)] = std::string(200, 'p');
  put(*db, pinned_content);
  {
    // Begun before the overwrites and held until the block ends, so the replaced pages its
    // snapshot needs cannot be reused meanwhile.
    auto pinned = db->begin_read();
    auto table = pinned->open_table(messages());
    ASSERT_TRUE(table.has_value());
    common::SeededRandom random(5);
    for (int c = 0; c < commits; ++c)
      put(*db, {{"key" + std::to_string(random.below(100)), std::string(200, static_cast<char>('a' + c % 26))}});
    std::size_t seen = 0;
    auto it = table->iter();
    while (true) {
      // The result holds an error or an optional entry, and an empty optional marks the end of the
      // table.
      auto entry = it->next();
      ASSERT_TRUE(entry.has_value()) << entry.error().text();
      if (!*entry) break;
      EXPECT_EQ(text_of((*entry)->value), pinned_content.at(std::string(text_of((*entry)->key))));
      ++seen;
    }
    // The loop compares only the entries it meets, so a lost key shows up here alone.
    EXPECT_EQ(seen, 100u);
  }
  // With no reader left, replaced pages are reused: overwriting the same
  // hundred keys keeps the file within a fixed size.
  common::SeededRandom random(6);
  std::size_t largest = 0;
  for (int c = 0; c < churn; ++c) {
    put(*db, {{"key" + std::to_string(random.below(100)), std::string(200 + random.below(300), 'c')}});
    // Measured after a tenth of the churn, once the file has had time to reach its steady size.
    if (c == churn / 10) largest = disk->current().size();
    // A fatal failure inside a helper returns only from that helper, so the loop has to look for
    // it.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The 4 MiB floor keeps a small early measurement from making the limit too tight.
  EXPECT_LE(disk->current().size(), std::max<std::size_t>(largest, 4u << 20));
  expect_consistent(*db);
}

TEST(Concurrency, ReadersNeverSeeABrokenInvariant) {
  constexpr int kAccounts = 20;
  constexpr long kTotal = 100000;
  auto disk = std::make_shared<SimulatedDisk>();
  auto db = open_on(disk);
  ASSERT_TRUE(db.has_value());
  {
    Content start;
    // The total divides evenly: 20 accounts of 5000 each make 100000.
    for (int a = 0; a < kAccounts; ++a) start["acct" + std::to_string(a)] = std::to_string(kTotal / kAccounts);
    put(*db, start);
  }
  std::atomic<bool> done{false};
  std::atomic<long> snapshots{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The whole content comes from one snapshot, so a transfer must show on both accounts or
        // on neither.
        const Content content = read_all(*db);
        long sum = 0;
        for (const auto& [k, v] : content) sum += std::stol(v);
        EXPECT_EQ(sum, kTotal);
        EXPECT_EQ(content.size(), static_cast<std::size_t>(kAccounts));
        ++snapshots;
      }
    });
  }
  // The readers are stopped and joined however the writer's loop ends (a
  // failed assertion returns from here while they still run).
  struct JoinReaders {
    std::atomic<bool>& done;
    std::vector<std::thread>& readers;
    ~JoinReaders() {
      done = true;
      for (auto& reader : readers)
        if (reader.joinable()) reader.join();
    }
  } join_readers{done, readers};
  common::SeededRandom random(9);
  // On a loaded machine the commits can all be made before a reader has
  // finished one snapshot; the writer goes on until every reader has had a
  // few beside it (bounded, so that readers that make no progress fail the
  // check below rather than hang the test).
  const int transfers = full_run() ? 3000 : 400;
  // The counter is shared, so this asks for 4 * 8 = 32 snapshots from all readers together.
  const long wanted = 4 * static_cast<long>(readers.size());
  // With 400 transfers the loop stops at 40000 at the latest, even if the readers lag.
  for (int t = 0; t < transfers || (snapshots.load() < wanted && t < 100 * transfers); ++t) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table(messages());
      const std::string from = "acct" + std::to_string(random.below(kAccounts));
      const std::string to = "acct" + std::to_string(random.below(kAccounts));
      const long amount = static_cast<long>(random.below(50));
      const long a = std::stol(std::string(text_of(**table->get(from))));
      ASSERT_TRUE(table->insert(from, bytes_of(std::to_string(a - amount))).has_value());
      // Read only after the first insert, because both names can be the same account: 5000 less 30
      // is stored as 4970, read back here and restored to 5000. Reading both balances first would
      // store 5030 and break the total.
      const long b = std::stol(std::string(text_of(**table->get(to))));
      ASSERT_TRUE(table->insert(to, bytes_of(std::to_string(b + amount))).has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  done = true;
  // Joining here makes the count final before it is checked. The guard then finds no joinable
  // thread and does nothing more.
  for (auto& reader : readers) reader.join();
  EXPECT_GE(snapshots.load(), wanted);
  expect_consistent(*db);
}

}  // namespace
}  // namespace lumo::testing
