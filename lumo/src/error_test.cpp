// Display texts and debug forms of the engine's errors: the texts are part
// of the engine's interface (the broker shows and logs them).
#include "lumo/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/invariant.hpp"

namespace lumo {
namespace {

// Checks the engine's error types through the strings and values they produce: the display texts,
// the debug forms, the recorded call site, the operating system code, and the conversions between
// error types. Most tests build an error directly from a literal, so no database or file is
// involved. The two type names below are shared by the table error cases in the text and debug
// tests. A change of wording in the engine has to be matched here, because the strings are
// compared whole except where a test searches for a substring.
const TypeName kStr{TypeClassification::Internal, "&str"};
const TypeName kBytes{TypeClassification::Internal, "&[u8]"};

TEST(EngineErrors, DisplayTexts) {
  // A hand-made location keeps the expected text independent of where this test sits; it prints as
  // file:line:column, so the three fields give src/db.cpp:12:7.
  const SourceLocation where{"src/db.cpp", 12, 7};
  const std::string at = "src/db.cpp:12:7";
  struct Case {
    std::string text;
    std::string expected;
  };
  // 3221225473 is 3 * 2^30 + 1, the first length above 3 GiB. The rows that wrap a StoreError in
  // another error type expect the inner text alone, with no prefix for the wrapper. The two
  // TypeDefinitionChanged rows cover an absent width, printed as None, and a present one, printed
  // as Some(8).
  const std::vector<Case> cases = {
      {StoreError::corrupted("bad page").text(), "DB corrupted: bad page"},
      {StoreError::value_too_large(3221225473).text(),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {StoreError(IoError::unexpected_eof()).text(), "I/O error: unexpected end of file"},
      {StoreError::previous_io().text(), "Previous I/O error occurred. Please close and re-open the database."},
      {StoreError::lock_poisoned(where).text(), "Poisoned internal lock: " + at},
      {OpenError(OpenError::DatabaseAlreadyOpen{}).text(), "Database already open. Cannot acquire lock."},
      {OpenError(OpenError::RepairAborted{}).text(), "Database repair aborted."},
      {OpenError(OpenError::UpgradeRequired{1}).text(),
       "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {OpenError(StoreError::previous_io()).text(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {TxnError(StoreError::corrupted("x")).text(), "DB corrupted: x"},
      {TxnError(TxnError::ReadTransactionStillInUse{}).text(), "Transaction still in use"},
      {TableError(TableError::TableTypeMismatch{"messages", kStr, kBytes}).text(),
       "messages is of type Table<&str, &[u8]>"},
      {TableError(TableError::TableIsMultimap{"t"}).text(), "t is a multimap table"},
      {TableError(TableError::TableIsNotMultimap{"t"}).text(), "t is not a multimap table"},
      {TableError(TableError::TypeDefinitionChanged{kStr, 1, std::nullopt}).text(),
       "Current definition of &str does not match stored definition (width=None, alignment=1)"},
      {TableError(TableError::TypeDefinitionChanged{kStr, 8, 8}).text(),
       "Current definition of &str does not match stored definition (width=Some(8), alignment=8)"},
      {TableError(TableError::TableDoesNotExist{"t"}).text(), "Table 't' does not exist"},
      {TableError(TableError::TableExists{"t"}).text(), "Table 't' already exists"},
      {TableError(TableError::TableAlreadyOpen{"t", where}).text(), "Table 't' already opened at: " + at},
      {TableError(StoreError::previous_io()).text(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {CommitFailure(StoreError::corrupted("y")).text(), "DB corrupted: y"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each text that differs.
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(EngineErrors, LockPoisonedRecordsTheCallSite) {
  // The expected number is that of the very next line, where lock_poisoned() is called without a
  // location. Keep the two statements adjacent: even a comment or blank line between them would
  // make the line check fail.
  const std::uint32_t line = __LINE__ + 1;
  const StoreError error = StoreError::lock_poisoned();
  const SourceLocation& where = error.get_if<StoreError::LockPoisoned>()->where;
  // Only the file name is searched for, since the recorded path depends on how the build passes
  // the source file to the compiler.
  EXPECT_NE(std::string(where.file).find("error_test.cpp"), std::string::npos);
  EXPECT_EQ(where.line, line);
}

TEST(EngineErrors, DebugFormsNameTheVariant) {
  EXPECT_EQ(StoreError::previous_io().debug(), "PreviousIo");
  // Quotes inside the message must come out escaped: the message a "b" is shown as Corrupted("a
  // \"b\"").
  EXPECT_EQ(StoreError::corrupted("a \"b\"").debug(), "Corrupted(\"a \\\"b\\\"\")");
  EXPECT_EQ(StoreError::value_too_large(5).debug(), "ValueTooLarge(5)");
  // Unlike the display text, the debug form keeps the wrapper visible, as Storage(...) around the
  // inner variant.
  EXPECT_EQ(OpenError(StoreError::previous_io()).debug(), "Storage(PreviousIo)");
  // The width appears as a quoted string, "Some(8)", while the display text prints the same width
  // without quotes.
  EXPECT_EQ(TableError(TableError::TypeDefinitionChanged{kStr, 1, 8}).debug(),
            "TypeDefinitionChanged{name: TypeName{classification: Internal, name: \"&str\"}, alignment: 1, width: "
            "Some(8)}");
  EXPECT_EQ(CommitFailure(StoreError::previous_io()).debug(), "Storage(PreviousIo)");
}

TEST(EngineErrors, OsErrorsCarryTheirCode) {
  // The expected text joins the operation name, the system's message for the code and the number
  // itself; ENOSPC is 28 on Linux, so the literal is tied to the platform.
  const StoreError error = IoError::from_errno(ENOSPC, "pwrite");
  EXPECT_EQ(error.text(), "I/O error: pwrite: No space left on device (os error 28)");
  // ASSERT_TRUE ends the test here if the variant is another one, so the next line does not go
  // through a null pointer.
  ASSERT_TRUE(error.is<StoreError::Io>());
  EXPECT_EQ(error.get_if<StoreError::Io>()->error.os_code, ENOSPC);
}

TEST(EngineErrors, TableErrorIntoStoreError) {
  // A table error with no storage error inside becomes Corrupted, its message being the given
  // context, a colon and the table error's own text.
  EXPECT_EQ(
      TableError(TableError::TableDoesNotExist{"allocator_state"}).into_store_error("Unexpected TableError").text(),
      "DB corrupted: Unexpected TableError: Table 'allocator_state' does not exist");
  // A wrapped storage error comes back unchanged, without the context.
  EXPECT_EQ(TableError(StoreError::previous_io()).into_store_error("Unexpected TableError"), StoreError::previous_io());
}

TEST(EngineErrors, StoragePartOfATransactionError) {
  EXPECT_EQ(TxnError(StoreError::corrupted("z")).storage_part(), StoreError::corrupted("z"));
  try {
    (void)TxnError(TxnError::ReadTransactionStillInUse{}).storage_part();
    // Reached only when storage_part() returns normally; by default FAIL records a failure and
    // returns rather than throwing, so the handler below does not swallow it.
    FAIL() << "expected a broken invariant";
  } catch (const common::InvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find("internal error: entered unreachable code"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumo
