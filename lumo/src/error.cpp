/*
 * Renders the storage library's errors as strings in two forms: text() gives a sentence for
 * people, debug() gives a structured dump that names the alternative and its fields. Apart from
 * IoError, TypeName and CommitFailure, the classes keep their state in a variant and visit it with
 * a set of lambdas that has no catch-all, so a new alternative does not compile until both forms
 * handle it. Wrappers delegate inward: a table error holding a storage error that holds an I/O
 * error ends in IoError's own output. The conversions that end in && move the wrapped StoreError
 * out, so the source must not be read for its error afterwards.
 */
#include "lumo/error.hpp"

#include <cstring>

#include "common/debug_text.hpp"
#include "common/invariant.hpp"
#include "common/overloaded.hpp"

namespace lumo {
namespace {

using common::debug_quoted;
using common::Overloaded;

std::string location_debug(const SourceLocation& where) {
  return "Location{file: " + debug_quoted(where.file) + ", line: " + std::to_string(where.line) +
         ", column: " + std::to_string(where.column) + "}";
}

// The switch has no default, so compilers that check enum switches can report a missing
// enumerator. The return after it is reached only by a value outside the enumerators.
std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Os: return "Os";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

// Serves as the fallback wording in IoError::text() when an error carries no message.
std::string_view kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Os: return "operating system error";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

}  // namespace

// Compares the characters of the file names, not the pointers, because equal names from different
// translation units may sit at different addresses. Both pointers must be non-null.
bool SourceLocation::operator==(const SourceLocation& other) const {
  return std::strcmp(file, other.file) == 0 && line == other.line && column == other.column;
}

std::string location_text(const SourceLocation& where) {
  return std::string(where.file) + ":" + std::to_string(where.line) + ":" + std::to_string(where.column);
}

// Takes the code as an argument, so the caller must save errno before another call can overwrite
// it. With code 2 and what "open", glibc on Linux yields the message "open: No such file or
// directory", and text() then adds " (os error 2)". An empty what leaves out the prefix and its
// colon.
IoError IoError::from_errno(int code, std::string_view what) {
  std::string message;
  if (!what.empty()) {
    message.append(what);
    message += ": ";
  }
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // Copies the text while buf is still alive, since the pointer may refer to it.
  message += text;
  return IoError{IoErrorKind::Os, code, std::move(message)};
}

// The absent code keeps text() from adding an "os error" suffix.
IoError IoError::unexpected_eof(std::string message) {
  return IoError{IoErrorKind::UnexpectedEof, std::nullopt, std::move(message)};
}

IoError IoError::invalid_data(std::string message) {
  return IoError{IoErrorKind::InvalidData, std::nullopt, std::move(message)};
}

std::string IoError::text() const {
  std::string out = message.empty() ? std::string(kind_text(kind)) : message;
  // Tests whether a code is present, not its value, so a stored 0 is printed too.
  if (os_code) out += " (os error " + std::to_string(*os_code) + ")";
  return out;
}

// Unlike text(), this does not replace an empty message with the kind's wording; the message is
// shown as it is stored.
std::string IoError::debug() const {
  return "IoError{kind: " + std::string(kind_name(kind)) +
         ", code: " + (os_code ? "Some(" + std::to_string(*os_code) + ")" : std::string("None")) +
         ", message: " + debug_quoted(message) + "}";
}

std::string StoreError::text() const {
  // std::visit needs the same return type from every lambda, so a branch that returns a bare
  // literal wraps it in std::string.
  return std::visit(Overloaded{
                        [](const Corrupted& v) { return "DB corrupted: " + v.text; },
                        [](const ValueTooLarge& v) {
                          // The limit is literal text here, not computed, so it must be edited by
                          // hand if the enforced maximum changes.
                          return "The value (length=" + std::to_string(v.length) +
                                 ") being inserted exceeds the maximum of 3GiB";
                        },
                        [](const Io& v) { return "I/O error: " + v.error.text(); },
                        [](const PreviousIo&) {
                          return std::string("Previous I/O error occurred. Please close and re-open the database.");
                        },
                        [](const LockPoisoned& v) { return "Poisoned internal lock: " + location_text(v.where); },
                    },
                    value_);
}

std::string StoreError::debug() const {
  return std::visit(Overloaded{
                        [](const Corrupted& v) { return "Corrupted(" + debug_quoted(v.text) + ")"; },
                        [](const ValueTooLarge& v) { return "ValueTooLarge(" + std::to_string(v.length) + ")"; },
                        [](const Io& v) { return "Io(" + v.error.debug() + ")"; },
                        [](const PreviousIo&) { return std::string("PreviousIo"); },
                        [](const LockPoisoned& v) { return "LockPoisoned(" + location_debug(v.where) + ")"; },
                    },
                    value_);
}

std::string write_at_open_text(WriteAtOpen cause) {
  // Starts with "; " so that it can be joined straight onto a clause. It is converted to
  // std::string where used, because a string_view cannot be added to a literal or a string with +
  // in C++17 or C++20.
  constexpr std::string_view kCopy = "; a copy taken while a broker held the file may miss its last messages";
  switch (cause) {
    // Nothing maps to an empty string, whereas each other cause gives a non-empty clause.
    case WriteAtOpen::Nothing: return {};
    case WriteAtOpen::Creation:
      return "the file holds no database yet (it is empty, or its creation was cut short): opening it makes a new, "
             "empty one";
    case WriteAtOpen::NotClosedCleanly:
      return "the file was not closed cleanly: it needs a repair" + std::string(kCopy);
    case WriteAtOpen::PrimarySlotFails:
      return "the file was not closed cleanly and its last commit is torn (its primary commit slot fails its "
             "checksum): it needs a repair, which goes back to the commit before" +
             std::string(kCopy);
    case WriteAtOpen::LengthDiffers:
      return "the file's length differs from its header's layout (a change of its length was cut short): it needs "
             "a repair" +
             std::string(kCopy);
    case WriteAtOpen::AllocatorStateStale:
      // Leaves out the warning about copies that the three repair cases above carry.
      return "the file's saved allocation state is not that of its last commit: it needs a repair";
  }
  return "the file needs a write before it can be read";
}

std::string OpenError::text() const {
  return std::visit(
      Overloaded{
          [](const DatabaseAlreadyOpen&) { return std::string("Database already open. Cannot acquire lock."); },
          [](const RepairAborted&) { return std::string("Database repair aborted."); },
          [](const UpgradeRequired& v) {
            // Only the found version is inserted; the expected one is fixed in the literal and
            // must change along with the supported format.
            return "Manual upgrade required. Expected file format version 2, but file is version " +
                   std::to_string(v.version);
          },
          [](const Storage& v) { return v.error.text(); },
      },
      value_);
}

// Nested errors show their whole path, for example Storage(Io(IoError{kind: Other, code: None,
// message: ...})).
std::string OpenError::debug() const {
  return std::visit(Overloaded{
                        [](const DatabaseAlreadyOpen&) { return std::string("DatabaseAlreadyOpen"); },
                        [](const RepairAborted&) { return std::string("RepairAborted"); },
                        [](const UpgradeRequired& v) { return "UpgradeRequired(" + std::to_string(v.version) + ")"; },
                        [](const Storage& v) { return "Storage(" + v.error.debug() + ")"; },
                    },
                    value_);
}

// Call only when the error is known to hold Storage, as with the other alternative there is no
// StoreError to hand over. The result is moved out, which leaves the held error in a moved-from
// state.
StoreError TxnError::storage_part() && {
  auto* storage = std::get_if<Storage>(&value_);
  ZENDRA_INVARIANT(storage != nullptr, "internal error: entered unreachable code");
  return std::move(storage->error);
}

std::string TxnError::text() const {
  return std::visit(Overloaded{
                        [](const Storage& v) { return v.error.text(); },
                        [](const ReadTransactionStillInUse&) { return std::string("Transaction still in use"); },
                    },
                    value_);
}

std::string TxnError::debug() const {
  return std::visit(
      Overloaded{
          [](const Storage& v) { return "Storage(" + v.error.debug() + ")"; },
          [](const ReadTransactionStillInUse&) { return std::string("ReadTransactionStillInUse(ReadTransaction)"); },
      },
      value_);
}

std::string TypeName::debug() const {
  // Any classification other than Internal prints as UserDefined, so a new enumerator would need
  // its own branch.
  return std::string("TypeName{classification: ") +
         (classification == TypeClassification::Internal ? "Internal" : "UserDefined") +
         ", name: " + debug_quoted(name) + "}";
}

// A storage error passes through unchanged and the context is dropped. Any other alternative is
// flattened into a corruption error: context "open" and a missing table "t" give "open: Table 't'
// does not exist". The original alternative can then no longer be told apart by type.
StoreError TableError::into_store_error(std::string_view context) && {
  if (auto* storage = std::get_if<Storage>(&value_)) return std::move(storage->error);
  return StoreError::corrupted(std::string(context) + ": " + text());
}

std::string TableError::text() const {
  return std::visit(Overloaded{
                        [](const TableTypeMismatch& v) {
                          // Prints bare type names, so two types that differ only in
                          // classification look alike here; debug() shows the difference.
                          return v.table + " is of type Table<" + v.key.name + ", " + v.value.name + ">";
                        },
                        [](const TableIsMultimap& v) { return v.name + " is a multimap table"; },
                        [](const TableIsNotMultimap& v) { return v.name + " is not a multimap table"; },
                        [](const TypeDefinitionChanged& v) {
                          // Width is optional while alignment is always a number: width 8 and
                          // alignment 4 print as (width=Some(8), alignment=4), and a missing width
                          // as width=None.
                          std::string width = v.width ? "Some(" + std::to_string(*v.width) + ")" : std::string("None");
                          return "Current definition of " + v.name.name +
                                 " does not match stored definition (width=" + width +
                                 ", alignment=" + std::to_string(v.alignment) + ")";
                        },
                        [](const TableDoesNotExist& v) { return "Table '" + v.name + "' does not exist"; },
                        [](const TableExists& v) { return "Table '" + v.name + "' already exists"; },
                        [](const TableAlreadyOpen& v) {
                          return "Table '" + v.name + "' already opened at: " + location_text(v.first_open);
                        },
                        [](const Storage& v) { return v.error.text(); },
                    },
                    value_);
}

std::string TableError::debug() const {
  return std::visit(Overloaded{
                        [](const TableTypeMismatch& v) {
                          return "TableTypeMismatch{table: " + debug_quoted(v.table) + ", key: " + v.key.debug() +
                                 ", value: " + v.value.debug() + "}";
                        },
                        [](const TableIsMultimap& v) { return "TableIsMultimap(" + debug_quoted(v.name) + ")"; },
                        [](const TableIsNotMultimap& v) { return "TableIsNotMultimap(" + debug_quoted(v.name) + ")"; },
                        [](const TypeDefinitionChanged& v) {
                          std::string width = v.width ? "Some(" + std::to_string(*v.width) + ")" : std::string("None");
                          // Lists alignment before width, the reverse of text(), so the two
                          // outputs cannot share one pattern.
                          return "TypeDefinitionChanged{name: " + v.name.debug() +
                                 ", alignment: " + std::to_string(v.alignment) + ", width: " + width + "}";
                        },
                        [](const TableDoesNotExist& v) { return "TableDoesNotExist(" + debug_quoted(v.name) + ")"; },
                        [](const TableExists& v) { return "TableExists(" + debug_quoted(v.name) + ")"; },
                        [](const TableAlreadyOpen& v) {
                          return "TableAlreadyOpen(" + debug_quoted(v.name) + ", " + location_debug(v.first_open) + ")";
                        },
                        [](const Storage& v) { return "Storage(" + v.error.debug() + ")"; },
                    },
                    value_);
}

std::string CommitFailure::text() const { return storage().text(); }

// Adds the Storage(...) wrapper by hand, which gives the same shape as the variant-based errors
// above.
std::string CommitFailure::debug() const { return "Storage(" + storage().debug() + ")"; }

}  // namespace lumo
