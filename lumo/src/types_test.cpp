// Codecs, type names and stored table definitions.
#include "lumo/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_def.hpp"

namespace lumo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Covers order by bytes, by length on a shared prefix, and damage. The bad stored keys are a byte
// that UTF-8 never uses, a lead byte without its continuation, an encoded surrogate (ED A0 80) and
// an overlong slash (C0 AF).
TEST(Codecs, TextKeysCompareAsUnsignedUtf8Bytes) {
  struct Case {
    std::string a, b;
    KeyOrder want;
  };
  // The two-byte character starts with C3, which is above 'z' (7A) only if bytes compare as
  // unsigned; as signed chars both of its rows would flip.
  const std::vector<Case> cases = {
      {"abc", "abd", KeyOrder::Less},    {"abc", "abcd", KeyOrder::Less}, {"", "a", KeyOrder::Less},
      {"b", "abcd", KeyOrder::Greater},  {"abc", "abc", KeyOrder::Equal}, {"\xC3\xA9", "z", KeyOrder::Greater},
      {"z", "\xC3\xA9", KeyOrder::Less}, {"", "", KeyOrder::Equal},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_str_keys(bytes_of(c.a), bytes_of(c.b)), c.want) << c.a << " " << c.b;
  // A stored key that is not UTF-8 is damage, never an order.
  for (std::string bad :
       {std::string("\xFF"), std::string("\xC3"), std::string("\xED\xA0\x80"), std::string("\xC0\xAF")})
    EXPECT_EQ(compare_str_keys(bytes_of("a"), bytes_of(bad)), KeyOrder::Damaged);
}

TEST(Codecs, TypeNamesRoundTripAndRefuseDamage) {
  // Classification 1 for internal, then the ASCII bytes of &str.
  EXPECT_EQ(encode_type_name(TextCodec::type_name()), (Bytes{0x01, 0x26, 0x73, 0x74, 0x72}));
  // Same text, other classification: the two must differ, or a user-defined type could pass for
  // the built-in one.
  const TypeName user{TypeClassification::UserDefined, "&str"};
  EXPECT_NE(user, TextCodec::type_name());
  EXPECT_EQ(decode_type_name(encode_type_name(user)).value(), user);
  // An empty name is valid and takes just the classification byte, unlike an empty input, which is
  // refused below.
  const TypeName empty = internal_type_name("");
  EXPECT_EQ(encode_type_name(empty), Bytes{0x01});
  EXPECT_EQ(decode_type_name(Bytes{0x01}).value(), empty);
  // In turn: no classification byte, an unknown classification, and a known one followed by
  // invalid UTF-8.
  for (const Bytes& bad : {Bytes{}, Bytes{0x03, 'a'}, Bytes{0x01, 0xFF}})
    EXPECT_TRUE(decode_type_name(bad).error().is<StoreError::Corrupted>());
  // Width 0 is a fixed width, distinct from nullopt, which stands for variable width.
  EXPECT_EQ(UnitCodec::stored_width, 0u);
}

TEST(Codecs, EngineKeysOrderAndDecode) {
  const auto r0 = AllocatorStateKey::for_region(0).encode();
  const auto r9 = AllocatorStateKey::for_region(9).encode();
  // The largest region number tests the boundary with the tracker key, which must still sort after
  // it.
  const auto big = AllocatorStateKey::for_region(0xFFFFFFFF).encode();
  const auto tracker = AllocatorStateKey{AllocatorStateKey::Tag::RegionTracker}.encode();
  const auto txn = AllocatorStateKey{AllocatorStateKey::Tag::TransactionId}.encode();
  EXPECT_EQ(r9, (std::array<std::uint8_t, 5>{0, 9, 0, 0, 0}));
  EXPECT_EQ(AllocatorStateKey::compare(r0, r9), KeyOrder::Less);
  EXPECT_EQ(AllocatorStateKey::compare(big, tracker), KeyOrder::Less);
  EXPECT_EQ(AllocatorStateKey::compare(tracker, txn), KeyOrder::Less);
  EXPECT_EQ(AllocatorStateKey::compare(txn, txn), KeyOrder::Equal);
  // The first key in both damage checks is well formed, so the result comes from the stored side:
  // once an unknown tag, once a region key of two bytes.
  const Bytes bad_tag{3, 0, 0, 0, 0};
  EXPECT_EQ(AllocatorStateKey::compare(r0, bad_tag), KeyOrder::Damaged);
  EXPECT_EQ(AllocatorStateKey::compare(r0, Bytes{0, 1}), KeyOrder::Damaged);
  EXPECT_EQ(AllocatorStateKey::decode(bad_tag).error().text(), "DB corrupted: Allocator state key has unknown tag 3");
  EXPECT_EQ(AllocatorStateKey::decode(r9).value(), AllocatorStateKey::for_region(9));

  // The large pagination id must not outweigh the smaller transaction id; `b` and `c` then differ
  // in pagination alone.
  const auto a = TransactionIdWithPagination{1, 500}.encode();
  const auto b = TransactionIdWithPagination{2, 0}.encode();
  const auto c = TransactionIdWithPagination{2, 1}.encode();
  EXPECT_EQ(TransactionIdWithPagination::compare(a, b), KeyOrder::Less);
  EXPECT_EQ(TransactionIdWithPagination::compare(c, b), KeyOrder::Greater);
  EXPECT_EQ(TransactionIdWithPagination::decode(c).value(), (TransactionIdWithPagination{2, 1}));
  // Compared byte by byte the answer would be reversed, since the first bytes are 00 for 256 and
  // FF for 255.
  EXPECT_EQ(SavepointIdCodec::compare(SavepointIdCodec::encode(256), SavepointIdCodec::encode(255)), KeyOrder::Greater);
}

// Pins the stored layout byte for byte: 1 for the kind, 8 for the length, 1 + 32 for the root,
// twice 1 + 4 for the widths, 12 for alignments and key name length, and 5 + 6 for the names, 75
// in all. A change to any of these would make existing databases unreadable.
TEST(TableDefinition, EmptyMessagesTableIs75PinnedBytes) {
  const auto def = StoredTableDef::for_types<TextCodec, BytesCodec>(TableKind::Normal, std::nullopt, 0);
  Bytes want = {0x03};
  want.insert(want.end(), 8, 0);   // length
  // An absent root or width keeps its full space as zeros, so the fields behind it stay at fixed
  // offsets.
  want.push_back(0);               // no root
  want.insert(want.end(), 32, 0);  // root bytes
  want.push_back(0);               // no fixed key width
  want.insert(want.end(), 4, 0);
  want.push_back(0);  // no fixed value width
  want.insert(want.end(), 4, 0);
  // Two alignments of 1, then the key name's length, 5, which counts the classification byte. The
  // value name has no length of its own and simply follows the key name.
  for (std::uint8_t x : {1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}) want.push_back(x);
  for (std::uint8_t x : {0x01, 0x26, 0x73, 0x74, 0x72, 0x01, 0x26, 0x5B, 0x75, 0x38, 0x5D}) want.push_back(x);
  // Catches a slip in the hand-built bytes before they are compared with the encoder's.
  ASSERT_EQ(want.size(), 75u);
  EXPECT_EQ(def.encode(), want);
  EXPECT_EQ(StoredTableDef::decode(want).value(), def);
}

TEST(TableDefinition, RootAndWidthsRoundTrip) {
  // The parts of the page id and checksum all differ, so swapping any two of them would show up in
  // the round trip.
  auto def = StoredTableDef::for_types<TransactionIdWithPagination, BytesCodec>(
      TableKind::Multimap, TreeRoot{PageId{2, 5, 3}, PageChecksum{7, 9}, 42}, 42);
  def.fixed_key_width = 16;
  const Bytes bytes = def.encode();
  // Kind 4 is a multimap, where the normal table above has 3. Offset 9 is the root flag, after 1 +
  // 8 bytes; offset 42 is the key width flag, after 10 + 32; offset 43 is the low byte of the
  // width.
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(bytes[9], 1);
  EXPECT_EQ(bytes[42], 1);
  EXPECT_EQ(bytes[43], 16);
  EXPECT_EQ(StoredTableDef::decode(bytes).value(), def);
}

TEST(TableDefinition, DamagedRecordsAreCorrupted) {
  // Starts from a valid record and spoils one thing at a time, so a refusal can only come from
  // that damage.
  const Bytes good = StoredTableDef::for_types<TextCodec, BytesCodec>(TableKind::Normal, std::nullopt, 0).encode();
  std::vector<Bytes> bad;
  bad.push_back(Bytes(good.begin(), good.begin() + 9));   // shorter than 10
  bad.push_back(Bytes(good.begin(), good.begin() + 63));  // shorter than 64
  // The key name occupies bytes 64 to 68, so this cut leaves two of its five bytes.
  bad.push_back(Bytes(good.begin(), good.begin() + 66));  // cut inside the key name
  // The values next to the accepted kinds 3 and 4, and zero.
  for (std::uint8_t kind : {0, 1, 2, 5}) {
    Bytes b = good;
    b[0] = kind;
    bad.push_back(b);
  }
  Bytes with_root = good;
  // Sets the root flag. The root's 32 bytes end at offset 42, so 41 bytes are one too few.
  with_root[9] = 1;
  bad.push_back(Bytes(with_root.begin(), with_root.begin() + 41));  // root claimed, cut short
  Bytes bad_name = good;
  // Byte 64 is the key name's classification, and 9 is not a known one.
  bad_name[64] = 9;
  bad.push_back(bad_name);
  for (const auto& b : bad) EXPECT_TRUE(StoredTableDef::decode(b).error().is<StoreError::Corrupted>()) << b.size();
}

TEST(TableDefinition, ChecksGiveTheirTableErrors) {
  const auto messages = StoredTableDef::for_types<TextCodec, BytesCodec>(TableKind::Normal, std::nullopt, 0);
  // The asked codecs and the table name stay fixed, while the stored definition and the asked kind
  // vary.
  auto check = [](const StoredTableDef& def, TableKind kind = TableKind::Normal) {
    return def.check_types<TextCodec, BytesCodec>(kind, "messages");
  };
  EXPECT_TRUE(check(messages).has_value());

  struct Case {
    const char* name;
    StoredTableDef def;
    TableKind asked;
    std::string text;
  };
  // Changes a copy, so no case sees the change of another.
  auto with = [&](auto change) {
    StoredTableDef d = messages;
    change(d);
    return d;
  };
  // The expected texts quote the stored type names. They do not show the classification, so the
  // user-defined key is refused with a text that reads just like the asked types.
  const std::vector<Case> cases = {
      {"asked multimap", messages, TableKind::Multimap, "messages is not a multimap table"},
      {"stored multimap", with([](auto& d) { d.kind = TableKind::Multimap; }), TableKind::Normal,
       "messages is a multimap table"},
      {"value type &str", with([](auto& d) { d.value_type_name = internal_type_name("&str"); }), TableKind::Normal,
       "messages is of type Table<&str, &str>"},
      {"user-defined key name", with([](auto& d) { d.key_type_name.classification = TypeClassification::UserDefined; }),
       TableKind::Normal, "messages is of type Table<&str, &[u8]>"},
      {"key alignment 2 before names", with([](auto& d) {
         // Both the alignment and the name are wrong here, and the alignment error must win. This
         // pins the order of the checks, and the text still names the stored type, u64.
         d.key_align = 2;
         d.key_type_name = internal_type_name("u64");
       }),
       TableKind::Normal, "Current definition of u64 does not match stored definition (width=None, alignment=2)"},
      {"fixed key width 4", with([](auto& d) { d.fixed_key_width = 4; }), TableKind::Normal,
       "Current definition of &str does not match stored definition (width=Some(4), alignment=1)"},
      {"fixed value width 8", with([](auto& d) { d.fixed_value_width = 8; }), TableKind::Normal,
       "Current definition of &[u8] does not match stored definition (width=Some(8), alignment=1)"},
  };
  for (const auto& c : cases) {
    auto r = check(c.def, c.asked);
    // Fatal, because the next line reads the error, which exists only if the check failed.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // A fixed-width codec against a stored width of 8 names the codec.
  auto sp = StoredTableDef::for_types<TransactionIdWithPagination, BytesCodec>(TableKind::Normal, std::nullopt, 0);
  // Kind and type names still match, which leaves the width as the reason for refusal: the codec
  // encodes 16 bytes, not 8.
  sp.fixed_key_width = 8;
  auto r = sp.check_types<TransactionIdWithPagination, BytesCodec>(TableKind::Normal, "t");
  EXPECT_EQ(r.error().text(),
            "Current definition of lumo::TransactionIdWithPagination does not match stored definition (width=Some(8), "
            "alignment=1)");
}

}  // namespace
}  // namespace lumo
