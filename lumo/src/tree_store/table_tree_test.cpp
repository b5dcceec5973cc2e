// Table handles: opening against stored definitions, the open-table record,
// read opens, and the size and key checks of a table insert.
#include "tree_store/table_tree.hpp"

#include <gtest/gtest.h>

#include "lumo/testing/btree_test_support.hpp"

namespace lumo {
namespace {

using testing::TreeHarness;

// Joins the three things a write open touches: the harness tree, which acts as the directory from
// table name to encoded definition; the record of open names; and the updates staged by closed
// handles. A handle from `open_write` has to go through `release` before its name can be opened
// again, and that same step stages the root from which the next open continues.
struct DirectoryFixture : ::testing::Test {
  TreeHarness h{text_table_shape()};
  OpenTables open;
  PendingTableUpdates pending;

  // A write open as the transaction does it: record, find or create, handle.
  common::Result<WritableTableTree, TableError> open_write(std::string_view name,
                                                           SourceLocation where = SourceLocation::current()) {
    // Recording the name comes first, so a second open is refused before the directory is read or
    // changed. From here on, a failure has to give the name back.
    ZENDRA_TRY(open.open(name, where));
    auto def = find_or_add_table(h.tree(), pending, name, TableKind::Normal);
    if (!def) {
      open.release(name);
      return common::unexpected(std::move(def).error());
    }
    // The table's tree starts at the definition's root but shares the directory tree's freed list
    // and page tracker, so pages of both trees are accounted for in one place.
    return WritableTableTree(std::string(name), MutableTree(def->root, h.store_ptr(), nullptr, h.tree().freed_pages(),
                                                            h.tree().allocated_pages(), text_table_shape()));
  }
  // Frees the name and stages the handle's state; the definition stored in the directory is not
  // rewritten here. `insert_or_assign` lets the latest release of a name win.
  void release(WritableTableTree& table) {
    open.release(table.name());
    pending.insert_or_assign(table.name(), table.staged());
  }
  // Inserts straight into the directory tree, past `find_or_add_table`, so that a test can plant a
  // definition the text and bytes codecs would not produce.
  void store_definition(std::string_view name, const StoredTableDef& def) {
    ASSERT_TRUE(h.tree().insert(bytes_of(name), def.encode()).has_value());
  }
  // Reads the directory tree as it stands, uncommitted inserts included. It is not given
  // `pending`, so a root that is only staged plays no part in a read open.
  std::string read_open_error(std::string_view name) {
    auto view = h.tree().view();
    auto table = open_snapshot_table(*view, name, h.store_ptr(), nullptr);
    return table.has_value() ? "" : table.error().text();
  }
};

TEST_F(DirectoryFixture, SecondOpenIsRefusedUntilTheFirstIsReleased) {
  // Taken once and passed in, because the refusal quotes the place of the first open; the default
  // argument would record a position the test could not name.
  const auto first_at = SourceLocation::current();
  auto first = open_write("messages", first_at);
  ASSERT_TRUE(first.has_value());
  // A created table has no root page until its first insert.
  EXPECT_FALSE(first->tree().root().has_value());
  ASSERT_TRUE(first->insert("id-1", testing::bytes("record")).has_value());

  auto second = open_write("messages");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "Table 'messages' already opened at: " + std::string(first_at.file) + ":" +
                                       std::to_string(first_at.line) + ":" + std::to_string(first_at.column));

  // The row inserted through `first` must be visible through `again`, which shows that the staged
  // root is used on reopening.
  release(*first);
  auto again = open_write("messages");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  auto got = again->get("id-1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(testing::bytes((*got)->value()), testing::bytes("record"));
}

TEST_F(DirectoryFixture, ReadOpensAndStoredDefinitionsGiveTheirTexts) {
  EXPECT_EQ(read_open_error("messages"), "Table 'messages' does not exist");

  auto def = StoredTableDef::for_types<TextCodec, BytesCodec>(TableKind::Normal, std::nullopt, 0);
  // Each stored definition differs from the good one in a single field, so each error text can be
  // traced to that field.
  auto mismatched = def;
  mismatched.value_type_name = internal_type_name("&str");
  store_definition("typed", mismatched);
  auto wide = def;
  wide.fixed_key_width = 4;
  store_definition("wide", wide);
  auto multi = def;
  multi.kind = TableKind::Multimap;
  store_definition("multi", multi);

  // The text names the stored types: the value was changed to &str, while the open asks for &[u8].
  EXPECT_EQ(read_open_error("typed"), "typed is of type Table<&str, &str>");
  EXPECT_EQ(read_open_error("wide"),
            "Current definition of &str does not match stored definition (width=Some(4), alignment=1)");
  EXPECT_EQ(read_open_error("multi"), "multi is a multimap table");
  EXPECT_EQ(open_write("multi").error().text(), "multi is a multimap table");
  // The open failed after its name had been recorded, so this checks that `open_write` undid the
  // record.
  EXPECT_FALSE(open.is_open("multi"));

  // A created table is found by the next read open.
  auto created = open_write("messages");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(read_open_error("messages"), "");
}

TEST(TableInsert, SizeLimitsAtTheirEdges) {
  struct Case {
    std::uint64_t key, value;
    // The length the error must quote, or nullopt when the sizes are accepted.
    std::optional<std::uint64_t> refused_with;
  };
  // Key and value may each reach 3 GiB (3221225472), and together 3.75 GiB: 805306368 + 3221225472
  // = 4026531840 passes, one byte more is refused. A part that is too long by itself is reported
  // with its own length, otherwise the sum is quoted. The last sum is exactly 2^32, which would
  // wrap to 0 in 32 bits.
  const std::vector<Case> cases = {
      {10, 3221225472, std::nullopt},      {10, 3221225473, 3221225473},         {3221225472, 10, std::nullopt},
      {3221225473, 10, 3221225473},        {3221225473, 3221225473, 3221225473}, {805306368, 3221225472, std::nullopt},
      {805306369, 3221225472, 4026531841}, {1073741824, 3221225472, 4294967296},
  };
  for (const auto& c : cases) {
    auto r = check_insert_sizes(c.key, c.value);
    EXPECT_EQ(r.has_value(), !c.refused_with.has_value()) << c.key << " " << c.value;
    if (c.refused_with) {
      EXPECT_EQ(r.error().text(), "The value (length=" + std::to_string(*c.refused_with) +
                                      ") being inserted exceeds the maximum of 3GiB");
    }
  }
}

TEST(TableInsert, RefusedInsertsChangeNothing) {
  TreeHarness h(text_table_shape());
  WritableTableTree table("messages", MutableTree(std::nullopt, h.store_ptr(), nullptr, h.tree().freed_pages(),
                                                  h.tree().allocated_pages(), text_table_shape()));
  // The length alone is checked before any byte is read, so a view that only
  // claims 3 GiB + 1 bytes shows the refusal without that memory.
  static const std::uint8_t one = 0;
  const ByteView huge(&one, std::size_t{3221225473});
  EXPECT_TRUE(table.insert("k", huge).error().is<StoreError::ValueTooLarge>());
  // The bytes FF and FE occur nowhere in valid UTF-8.
  auto bad_key = table.insert(std::string("\xFF\xFE", 2), testing::bytes("v"));
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().text(), "I/O error: Table key is not valid UTF-8");
  // Still no root and no recorded failure: both refusals came before the tree was changed, so the
  // same handle must accept the insert that follows.
  EXPECT_FALSE(table.tree().root().has_value());
  EXPECT_FALSE(table.tree().failure().has_value());
  EXPECT_TRUE(table.insert("k", testing::bytes("v")).has_value());
}

}  // namespace
}  // namespace lumo
