// The storage engine's error values.
//
// Every failure of the engine is one of five types: `StoreError` (the file
// layer and the B-trees), and the four that wrap it and add the failures of
// one kind of operation: `OpenError`, `TxnError`, `TableError` and
// `CommitFailure`. Each has a display text (`text()`, what the broker shows
// and logs; the texts are part of the engine's interface) and a debug
// rendering (`debug()`) that names the variant. Nothing in the engine throws
// across its interface: operations return `common::Result<T, E>` with one of
// these as E.
//
// All types are plain values (they own their payloads) and may be moved
// between threads freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <version>

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace lumo {

class ReadTransaction;

// The kind of a platform I/O failure. `Os` carries an operating-system error
// code; the other kinds are raised by the engine itself.
enum class IoErrorKind : std::uint8_t {
  Os,
  UnexpectedEof,
  InvalidData,
  Other,
};

// An I/O error of the platform: its kind, the operating-system error code
// when there is one, and a message.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_code;
  std::string message;

  // An error from an errno value; `what` names the failed call and is put in
  // front of the system's own description.
  static IoError from_errno(int code, std::string_view what = {});
  static IoError unexpected_eof(std::string message = {});
  static IoError invalid_data(std::string message = {});

  // The platform's text of the error: the message (or the kind's name when
  // there is none), followed by " (os error N)" when a code is known.
  std::string text() const;
  std::string debug() const;
  bool operator==(const IoError&) const = default;
};

// Where a call was made: file, line and column, all static data. Standard
// library builds without `std::source_location` (clang with an older
// libstdc++) fall back to the compiler's builtins.
struct SourceLocation {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;

#if defined(__cpp_lib_source_location)
  static SourceLocation current(std::source_location where = std::source_location::current()) {
    return SourceLocation{where.file_name(), where.line(), where.column()};
  }
#elif defined(__clang__)
  static SourceLocation current(const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE(),
                                std::uint32_t column = __builtin_COLUMN()) {
    return SourceLocation{file, line, column};
  }
#else
  static SourceLocation current(const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE()) {
    return SourceLocation{file, line, 0};
  }
#endif

  bool operator==(const SourceLocation& other) const;
};

// Renders a source location as "{file}:{line}:{column}".
std::string location_text(const SourceLocation& where);

// The low-level error of the file layer and the B-trees.
class StoreError {
 public:
  struct Corrupted {
    std::string text;
    bool operator==(const Corrupted&) const = default;
  };
  struct ValueTooLarge {
    std::uint64_t length = 0;
    bool operator==(const ValueTooLarge&) const = default;
  };
  struct Io {
    IoError error;
    bool operator==(const Io&) const = default;
  };
  struct PreviousIo {
    bool operator==(const PreviousIo&) const = default;
  };
  struct LockPoisoned {
    SourceLocation where;
    bool operator==(const LockPoisoned&) const = default;
  };
  using Variant = std::variant<Corrupted, ValueTooLarge, Io, PreviousIo, LockPoisoned>;

  StoreError() = default;
  StoreError(Corrupted v) : value_(std::move(v)) {}      // NOLINT
  StoreError(ValueTooLarge v) : value_(v) {}             // NOLINT
  StoreError(Io v) : value_(std::move(v)) {}             // NOLINT
  StoreError(PreviousIo v) : value_(v) {}                // NOLINT
  StoreError(LockPoisoned v) : value_(v) {}              // NOLINT
  StoreError(IoError io) : value_(Io{std::move(io)}) {}  // NOLINT: platform errors convert

  static StoreError corrupted(std::string text) { return Corrupted{std::move(text)}; }
  static StoreError value_too_large(std::uint64_t length) { return ValueTooLarge{length}; }
  static StoreError previous_io() { return PreviousIo{}; }
  static StoreError lock_poisoned(SourceLocation where = SourceLocation::current()) { return LockPoisoned{where}; }

  const Variant& value() const { return value_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  std::string text() const;
  std::string debug() const;
  bool operator==(const StoreError&) const = default;

 private:
  Variant value_;
};

// The error of opening a database.
class OpenError {
 public:
  struct DatabaseAlreadyOpen {
    bool operator==(const DatabaseAlreadyOpen&) const = default;
  };
  struct RepairAborted {
    bool operator==(const RepairAborted&) const = default;
  };
  struct UpgradeRequired {
    std::uint8_t version = 0;
    bool operator==(const UpgradeRequired&) const = default;
  };
  struct Storage {
    StoreError error;
    bool operator==(const Storage&) const = default;
  };
  using Variant = std::variant<DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, Storage>;

  OpenError() = default;
  OpenError(DatabaseAlreadyOpen v) : value_(v) {}             // NOLINT
  OpenError(RepairAborted v) : value_(v) {}                   // NOLINT
  OpenError(UpgradeRequired v) : value_(v) {}                 // NOLINT
  OpenError(Storage v) : value_(std::move(v)) {}              // NOLINT
  OpenError(StoreError e) : value_(Storage{std::move(e)}) {}  // NOLINT: wrapping is implicit

  const Variant& value() const { return value_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  std::string text() const;
  std::string debug() const;
  bool operator==(const OpenError&) const = default;

 private:
  Variant value_;
};

// What the writable open would write to a file before it could be used,
// which a read-only open (`DatabaseHandle::open_read_only`) never does: it
// opens no such file and answers why instead.
enum class WriteAtOpen : std::uint8_t {
  Nothing,
  // Empty, or its creation was cut short before it held anything: the
  // writable open makes a new, empty database in it.
  Creation,
  // Still marked in use (it was not closed cleanly): its header is rewritten
  // and its allocation state restored or repaired.
  NotClosedCleanly,
  // As `NotClosedCleanly` or `LengthDiffers`, and its primary commit slot
  // fails its checksum (a torn last commit): the open goes back to the
  // other slot.
  PrimarySlotFails,
  // Not marked in use, but its length differs from its header's layout (a
  // change of its length was cut short): as `NotClosedCleanly`.
  LengthDiffers,
  // Format 3 without a saved allocation state of its last commit: the full
  // repair runs and commits.
  AllocatorStateStale,
};

// One line naming the cause and what it means, for example "the file was not
// closed cleanly: it needs a repair; a copy taken while a broker held the
// file may miss its last messages". Empty for `Nothing`.
std::string write_at_open_text(WriteAtOpen cause);

// The error of beginning or ending a transaction.
class TxnError {
 public:
  struct Storage {
    StoreError error;
    bool operator==(const Storage&) const = default;
  };
  // The read transaction is handed back to the caller unchanged.
  struct ReadTransactionStillInUse {
    std::shared_ptr<ReadTransaction> transaction;
    bool operator==(const ReadTransactionStillInUse&) const = default;
  };
  using Variant = std::variant<Storage, ReadTransactionStillInUse>;

  TxnError() = default;
  TxnError(Storage v) : value_(std::move(v)) {}                    // NOLINT
  TxnError(ReadTransactionStillInUse v) : value_(std::move(v)) {}  // NOLINT
  TxnError(StoreError e) : value_(Storage{std::move(e)}) {}        // NOLINT

  const Variant& value() const { return value_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // The wrapped error of `Storage`. Only called where beginning a
  // transaction can fail in storage alone; any other variant there is a
  // broken invariant.
  StoreError storage_part() &&;

  std::string text() const;
  std::string debug() const;
  bool operator==(const TxnError&) const = default;

 private:
  Variant value_;
};

enum class TypeClassification : std::uint8_t { Internal, UserDefined };

// The stored name of a key or value type. Its display text is `name`.
struct TypeName {
  TypeClassification classification = TypeClassification::Internal;
  std::string name;

  const std::string& text() const { return name; }
  std::string debug() const;
  bool operator==(const TypeName&) const = default;
};

// The error of opening, checking, creating and deleting tables.
class TableError {
 public:
  struct TableTypeMismatch {
    std::string table;
    TypeName key;
    TypeName value;
    bool operator==(const TableTypeMismatch&) const = default;
  };
  struct TableIsMultimap {
    std::string name;
    bool operator==(const TableIsMultimap&) const = default;
  };
  struct TableIsNotMultimap {
    std::string name;
    bool operator==(const TableIsNotMultimap&) const = default;
  };
  struct TypeDefinitionChanged {
    TypeName name;
    std::uint64_t alignment = 0;
    std::optional<std::uint64_t> width;  // absent: variable width
    bool operator==(const TypeDefinitionChanged&) const = default;
  };
  struct TableDoesNotExist {
    std::string name;
    bool operator==(const TableDoesNotExist&) const = default;
  };
  struct TableExists {
    std::string name;
    bool operator==(const TableExists&) const = default;
  };
  struct TableAlreadyOpen {
    std::string name;
    SourceLocation first_open;
    bool operator==(const TableAlreadyOpen&) const = default;
  };
  struct Storage {
    StoreError error;
    bool operator==(const Storage&) const = default;
  };
  using Variant = std::variant<TableTypeMismatch, TableIsMultimap, TableIsNotMultimap, TypeDefinitionChanged,
                               TableDoesNotExist, TableExists, TableAlreadyOpen, Storage>;

  TableError() = default;
  TableError(TableTypeMismatch v) : value_(std::move(v)) {}      // NOLINT
  TableError(TableIsMultimap v) : value_(std::move(v)) {}        // NOLINT
  TableError(TableIsNotMultimap v) : value_(std::move(v)) {}     // NOLINT
  TableError(TypeDefinitionChanged v) : value_(std::move(v)) {}  // NOLINT
  TableError(TableDoesNotExist v) : value_(std::move(v)) {}      // NOLINT
  TableError(TableExists v) : value_(std::move(v)) {}            // NOLINT
  TableError(TableAlreadyOpen v) : value_(std::move(v)) {}       // NOLINT
  TableError(Storage v) : value_(std::move(v)) {}                // NOLINT
  TableError(StoreError e) : value_(Storage{std::move(e)}) {}    // NOLINT

  const Variant& value() const { return value_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // `Storage` gives the wrapped error unchanged; every other variant gives
  // `Corrupted` with the text "{context}: {display text}". Used where a
  // system table that must exist cannot be opened.
  StoreError into_store_error(std::string_view context) &&;

  std::string text() const;
  std::string debug() const;
  bool operator==(const TableError&) const = default;

 private:
  Variant value_;
};

// The error of a commit.
class CommitFailure {
 public:
  struct Storage {
    StoreError error;
    bool operator==(const Storage&) const = default;
  };
  using Variant = std::variant<Storage>;

  CommitFailure() = default;
  CommitFailure(Storage v) : value_(std::move(v)) {}              // NOLINT
  CommitFailure(StoreError e) : value_(Storage{std::move(e)}) {}  // NOLINT

  const Variant& value() const { return value_; }
  const StoreError& storage() const { return std::get<Storage>(value_).error; }

  std::string text() const;
  std::string debug() const;
  bool operator==(const CommitFailure&) const = default;

 private:
  Variant value_;
};

}  // namespace lumo
