// lumo-tool: a developer's look into a lumo database file.
//
//   lumo-tool header FILE        the header flags and both commit slots
//   lumo-tool tables FILE        the user tables with their entry counts
//   lumo-tool system FILE        the system tables with their definitions
//   lumo-tool dump FILE TABLE    every entry of a text-keyed table
//   lumo-tool verify FILE        the primary commit slot and every tree
//                                against their checksums
//   lumo-tool fsck FILE          every page reachable exactly once, or free
//
// The tool never changes the file it reads. It opens it read-only (O_RDONLY)
// under the shared lock, which it holds to the end, so a file that a broker
// holds is refused ("... held by another process ...") rather than read
// under it, and no broker opens the file while the tool reads it. Nothing
// is claimed, repaired, committed, cut or removed, there or beside it.
//
// A file that the broker's open would write to before using it (one not
// closed cleanly, as a copy taken while a broker held it is; one whose
// change of length or creation was cut short; a format-3 file without a
// current saved allocation state) is not read as it is. Every command then
// prints one line on standard error naming the cause (for example "the file
// was not closed cleanly: it needs a repair; a copy taken while a broker held
// the file may miss its last messages"), copies the file into a file of its
// own in the temporary folder ($TMPDIR when set and not empty, else /tmp),
// opens that copy as the broker would (the repair runs on it), closes it,
// and runs on the repaired copy: `verify` and `fsck` check what the broker's
// repair would give, `header`, `tables`, `system` and `dump` show it. The
// copy is a whole copy of the queue, patient data included, so it never has
// a name: it is made with O_TMPFILE (mode 0600, never linked into the
// folder), and the system frees it when the tool ends, however it ends
// (SIGKILL, SIGSEGV and a power cut included). A temporary folder whose
// file system cannot hold such a file is an error; no named copy is made
// in its place.
//
// A file whose primary commit slot fails its checksum, though it was closed
// cleanly (so that the broker's open would read it through that slot), is
// damage every command names: `verify` prints "the primary commit slot
// fails its checksum" as its finding, the others print that line on
// standard error before what they show, and all of them exit 1. `header`
// marks each slot that fails its checksum.
//
// Exit status:
//   0   the file was read as it is and the command passed ("checksums
//       match" for `verify`);
//   1   it failed: the check found damage (a primary commit slot that
//       fails its checksum included, for every command), the file cannot
//       be read (no database, held by another process, an I/O error), the
//       temporary folder cannot hold the private copy, or the repair, or
//       the command on the repaired copy, fails;
//   2   the file needs a repair (or another write at open) first, and the
//       command passed on the repaired copy;
//   64  a usage error (EX_USAGE).
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "lumo/db.hpp"
#include "platform/files.hpp"
#include "repair.hpp"
#include "tree_store/page_store/file_backend/linux.hpp"
#include "tree_store/page_store/header.hpp"
#include "tree_store/table_tree_base.hpp"

namespace {

using namespace lumo;

constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kNeededRepair = 2;
constexpr int kUsage = 64;  // EX_USAGE

std::string root_text(const std::optional<TreeRoot>& root) {
  if (!root) return "none";
  return root->root.to_string() + " entries=" + std::to_string(root->length);
}

std::string printable(ByteView bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

int usage() {
  std::cerr << "usage: lumo-tool header|tables|system|verify|fsck FILE\n       lumo-tool dump FILE TABLE\n";
  return kUsage;
}

DatabaseSettings tool_settings() {
  DatabaseSettings settings = DatabaseSettings::create();
  settings.read_cache_bytes = 64 << 20;
  settings.write_cache_bytes = 16 << 20;
  return settings;
}

std::string open_error_text(const OpenError& error) {
  if (error.is<OpenError::DatabaseAlreadyOpen>())
    return "the file is held by another process (a running broker?): lumo-tool reads only a file that no process "
           "holds; stop the broker, or check a copy";
  return error.text();
}

// ---- The commands -------------------------------------------------------------------

int list_directory(const std::shared_ptr<PageStore>& store, std::optional<TreeRoot> root) {
  auto reader = ReadOnlyTree::create(root, false, nullptr, store, text_table_shape());
  if (!reader) {
    std::cerr << reader.error().text() << "\n";
    return kFailed;
  }
  auto range = reader->range(RangeBounds::all());
  if (!range) {
    std::cerr << range.error().text() << "\n";
    return kFailed;
  }
  while (true) {
    auto entry = range->next();
    if (!entry) {
      std::cerr << entry.error().text() << "\n";
      return kFailed;
    }
    if (!*entry) return kPassed;
    auto def = StoredTableDef::decode((*entry)->value());
    if (!def) {
      std::cout << text_of((*entry)->key()) << ": " << def.error().text() << "\n";
      continue;
    }
    std::cout << text_of((*entry)->key()) << (def->kind == TableKind::Multimap ? " multimap" : " normal")
              << " length=" << def->length << " root=" << root_text(def->root) << " key=" << def->key_type_name.name
              << " value=" << def->value_type_name.name << "\n";
  }
}

constexpr std::string_view kPrimaryFails = "the primary commit slot fails its checksum";

int show_header(const std::shared_ptr<PageStore>& store) {
  const bool primary_verified = store->primary_slot_verified();
  const bool inactive_verified = store->inactive_slot_verified();
  store->with_state([&](FileHeader& header, AllocatorSet& allocators) {
    std::cout << "page size " << header.layout_words().page_size << ", regions " << allocators.num_regions()
              << ", primary slot " << int(header.primary_index()) << ", two-phase " << header.two_phase_commit()
              << ", format " << int(header.primary_slot().version) << "\n";
    for (std::uint8_t i = 0; i < 2; ++i) {
      const CommitSlot& slot = header.slot(i);
      const bool verified = i == header.primary_index() ? primary_verified : inactive_verified;
      std::cout << "slot " << int(i) << ": transaction " << slot.transaction_id.value << " user "
                << root_text(slot.user_root) << " system " << root_text(slot.system_root) << " freed "
                << root_text(slot.freed_tree_root) << (verified ? "" : " (fails its checksum)") << "\n";
    }
  });
  return kPassed;
}

int dump(DatabaseHandle& db, const std::string& table_name) {
  auto txn = db.begin_read();
  if (!txn) {
    std::cerr << txn.error().text() << "\n";
    return kFailed;
  }
  auto table = txn->open_table(TableSpec::text_to_bytes(table_name));
  if (!table) {
    std::cerr << table.error().text() << "\n";
    return kFailed;
  }
  auto it = table->iter();
  while (it) {
    auto entry = it->next();
    if (!entry) {
      std::cerr << entry.error().text() << "\n";
      return kFailed;
    }
    if (!*entry) return kPassed;
    std::cout << printable((*entry)->key) << "\t" << printable((*entry)->value) << "\n";
  }
  std::cerr << it.error().text() << "\n";
  return kFailed;
}

int verify(const std::shared_ptr<PageStore>& store) {
  if (!store->primary_slot_verified()) {
    std::cout << kPrimaryFails << "\n";
    return kFailed;
  }
  auto ok = check_active_slot(store);
  if (!ok) {
    std::cerr << ok.error().text() << "\n";
    return kFailed;
  }
  std::cout << (*ok ? "checksums match\n" : "checksum mismatch\n");
  return *ok ? kPassed : kFailed;
}

int fsck(const std::shared_ptr<PageStore>& store) {
  auto report = check_consistency(store);
  if (!report) {
    std::cerr << report.error().text() << "\n";
    return kFailed;
  }
  std::cout << "reachable pages " << report->reachable_pages << ", allocated pages " << report->allocated_pages
            << ", leaked " << report->leaked.size() << ", doubly used " << report->doubly_used.size()
            << ", reachable but free " << report->reachable_but_free.size() << "\n";
  return report->ok() ? kPassed : kFailed;
}

struct Command {
  std::string name;
  std::string table;  // dump's

  int run(DatabaseHandle& db) const {
    const std::shared_ptr<PageStore>& store = db.page_store_for_tool();
    if (name == "verify") return verify(store);
    // The broker reads a cleanly closed file through its primary slot even
    // when that slot fails its checksum; what is shown from it is named as
    // read from a damaged file.
    const bool primary_verified = store->primary_slot_verified();
    if (!primary_verified) std::cerr << kPrimaryFails << "\n";
    const int status = show(db);
    return primary_verified ? status : kFailed;
  }

 private:
  int show(DatabaseHandle& db) const {
    const std::shared_ptr<PageStore>& store = db.page_store_for_tool();
    if (name == "header") return show_header(store);
    if (name == "tables") return list_directory(store, store->user_root());
    if (name == "system") return list_directory(store, store->system_root());
    if (name == "dump") return dump(db, table);
    return fsck(store);
  }
};

std::optional<Command> parse(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  const std::string name = argv[1];
  if (name == "dump") {
    if (argc != 4) return std::nullopt;
    return Command{name, argv[3]};
  }
  static const std::array<std::string_view, 5> kFileOnly{"header", "tables", "system", "verify", "fsck"};
  if (argc != 3 || std::find(kFileOnly.begin(), kFileOnly.end(), name) == kFileOnly.end()) return std::nullopt;
  return Command{name, {}};
}

// ---- The private copy -----------------------------------------------------------------

std::filesystem::path temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

bool storage_full(std::optional<int> os_code) { return os_code && (*os_code == ENOSPC || *os_code == EDQUOT); }

// The copy's backend during the repair: the file's own, noting whether a
// write failed for want of room, so that a full temporary folder is named
// as such rather than as a repair that fails, also where the closing
// commit, whose failures the handle does not report, ran out of room.
class CopyBackend final : public BackingStore {
 public:
  // `out_of_room` gets the text of the first failure for want of room.
  CopyBackend(std::unique_ptr<FileBackend> file, std::optional<std::string>& out_of_room)
      : file_(std::move(file)), out_of_room_(out_of_room) {}

  std::string debug() const override { return file_->debug(); }
  IoResult<std::uint64_t> len() override { return file_->len(); }
  IoResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override { return file_->read(offset, out); }
  IoResult<void> set_len(std::uint64_t length) override { return noted(file_->set_len(length)); }
  IoResult<void> sync_data(bool eventual) override { return noted(file_->sync_data(eventual)); }
  IoResult<void> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return noted(file_->write(offset, data));
  }
  int map_descriptor() const override { return file_->map_descriptor(); }
  IoResult<void> fill_holes(std::uint64_t offset, std::uint64_t length) override {
    return noted(file_->fill_holes(offset, length));
  }
  IoResult<void> write_vectored(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) override {
    return noted(file_->write_vectored(offset, pieces));
  }

 private:
  IoResult<void> noted(IoResult<void> result) {
    if (!result && storage_full(result.error().os_code) && !out_of_room_) out_of_room_ = result.error().text();
    return result;
  }

  std::unique_ptr<FileBackend> file_;
  std::optional<std::string>& out_of_room_;
};

// Copies the file into `copy`. Pages of zeros stay holes, so the copy takes
// no more room than the file's data, as in a sparse database file.
platform::IoResult<void> copy_file(const platform::File& source, const platform::File& copy) {
  constexpr std::size_t kPage = 4096;
  ZENDRA_TRY_ASSIGN(std::uint64_t length, source.length());
  ZENDRA_TRY(copy.set_length(length));
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::uint64_t offset = 0; offset < length; offset += chunk.size()) {
    const std::span<std::uint8_t> part(chunk.data(), std::min<std::uint64_t>(chunk.size(), length - offset));
    ZENDRA_TRY(source.read_at(offset, part));
    const auto zeros = [&](std::size_t at) {
      const auto page = part.subspan(at, std::min(kPage, part.size() - at));
      return std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0; });
    };
    // Each run of pages that are not all zeros, in one write.
    for (std::size_t at = 0; at < part.size();) {
      if (zeros(at)) {
        at += kPage;
        continue;
      }
      std::size_t end = at + kPage;
      while (end < part.size() && !zeros(end)) end += kPage;
      end = std::min(end, part.size());
      ZENDRA_TRY(copy.write_at(offset + at, part.subspan(at, end - at)));
      at = end;
    }
  }
  return {};
}

// A backend over another descriptor of the copy: the engine closes what it
// is given, and the copy lives as long as the tool holds its own.
common::Result<std::unique_ptr<FileBackend>, OpenError> lend(const platform::File& copy, FileBackend::Lock lock) {
  auto lent = copy.duplicate();
  if (!lent) return common::unexpected(OpenError(StoreError(from_platform(lent.error()))));
  return FileBackend::create(std::move(lent).value(), lock);
}

// Runs `command` on what the broker's open would make of the file: a
// private copy, opened as the broker opens it (repaired) and closed again.
int on_repaired_copy(const platform::File& source, const Command& command) {
  const std::filesystem::path folder = temporary_folder();
  const std::string cannot = "cannot make a private copy to repair in the temporary folder " + folder.string() + ": ";
  const auto full = [&](const std::string& error) {
    std::cerr << cannot << "it is full (the copy needs room for the file and for what the repair adds): " << error
              << "\n";
    return kFailed;
  };
  auto copy = platform::File::create_unnamed(folder);
  if (!copy) {
    if (copy.error().kind == platform::IoErrorKind::Unsupported) {
      std::cerr << cannot
                << "its file system cannot hold a file without a name (O_TMPFILE), and lumo-tool makes no named "
                   "copy; set TMPDIR to a folder on one that can (tmpfs, ext4, xfs or btrfs)\n";
    } else {
      std::cerr << cannot << copy.error().text() << "\n";
    }
    return kFailed;
  }
  auto copied = copy_file(source, *copy);
  if (!copied) {
    if (storage_full(copied.error().os_code)) return full(copied.error().text());
    std::cerr << cannot << copied.error().text() << "\n";
    return kFailed;
  }
  {
    std::optional<std::string> out_of_room;
    auto backend = lend(*copy, FileBackend::Lock::Exclusive);
    if (!backend) {
      std::cerr << cannot << backend.error().text() << "\n";
      return kFailed;
    }
    auto repaired = DatabaseHandle::open(std::make_unique<CopyBackend>(std::move(backend).value(), out_of_room), true,
                                         tool_settings());
    if (!repaired) {
      if (out_of_room) return full(*out_of_room);
      std::cerr << "the repair a broker would make fails: " << repaired.error().text() << "\n";
      return kFailed;
    }
    { DatabaseHandle closed = std::move(*repaired); }
    // The closing commit's failures are not reported but noted.
    if (out_of_room) return full(*out_of_room);
  }
  auto backend = lend(*copy, FileBackend::Lock::Shared);
  if (!backend) {
    std::cerr << "the repaired copy cannot be read: " << backend.error().text() << "\n";
    return kFailed;
  }
  auto reopened = DatabaseHandle::open_read_only(std::move(backend).value(), tool_settings());
  if (!reopened) {
    std::cerr << "the repaired copy cannot be read: " << reopened.error().text() << "\n";
    return kFailed;
  }
  if (!reopened->handle) {
    std::cerr << "the repaired copy still needs a write at open: " << write_at_open_text(reopened->write_needed)
              << "\n";
    return kFailed;
  }
  return command.run(*reopened->handle) == kPassed ? kNeededRepair : kFailed;
}

int run(int argc, char** argv) {
  const std::optional<Command> command = parse(argc, argv);
  if (!command) return usage();
  const std::filesystem::path path = argv[2];
  // The engine's notices (a creation made anew in the copy, ...) are not
  // the tool's output.
  common::log::set_level(common::log::Level::Error);

  // This shared lock is held to the end: no broker opens the file while it
  // is read, or copied.
  auto source = platform::File::open(path, platform::OpenMode::ReadOnly);
  if (!source) {
    std::cerr << OpenError(StoreError(from_platform(source.error()))).text() << "\n";
    return kFailed;
  }
  struct stat status {};
  if (::fstat(source->descriptor(), &status) != 0 || !S_ISREG(status.st_mode)) {
    std::cerr << path.string() << " is not a regular file\n";
    return kFailed;
  }
  auto locked = source->try_lock_shared();
  if (!locked) {
    const OpenError error = locked.error().kind == platform::IoErrorKind::WouldBlock
                                ? OpenError(OpenError::DatabaseAlreadyOpen{})
                                : OpenError(StoreError(from_platform(locked.error())));
    std::cerr << open_error_text(error) << "\n";
    return kFailed;
  }
  auto opened = DatabaseHandle::open_read_only(path, tool_settings());
  if (!opened) {
    std::cerr << open_error_text(opened.error()) << "\n";
    return kFailed;
  }
  if (opened->handle) return command->run(*opened->handle);
  std::cerr << write_at_open_text(opened->write_needed) << "\n";
  return on_repaired_copy(*source, *command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // The private copy, if any, goes with the process.
    std::cerr << "lumo-tool: " << e.what() << "\n";
    return kFailed;
  }
}
