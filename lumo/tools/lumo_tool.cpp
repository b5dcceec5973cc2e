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
// the file may miss its last messages"), copies the file into a folder of its
// own (mode 0700, made below $TMPDIR, else /tmp; refused when it is a link or
// another user's), opens that copy as the broker would (the repair runs on
// it), closes it, and runs on the repaired copy: `verify` and `fsck` check
// what the broker's repair would give, `header`, `tables`, `system` and
// `dump` show it. The copy and its folder are removed afterwards, whatever
// happens (also when SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE ends the
// tool; only SIGKILL leaves them).
//
// Exit status:
//   0   the file was read as it is and the command passed ("checksums
//       match" for `verify`);
//   1   it failed: the check found damage, the file cannot be read (no
//       database, held by another process, an I/O error), or its repair, or
//       the command on the repaired copy, fails;
//   2   the file needs a repair (or another write at open) first, and the
//       command passed on the repaired copy;
//   64  a usage error (EX_USAGE).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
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
#include "platform/dirs.hpp"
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

int show_header(const std::shared_ptr<PageStore>& store) {
  store->with_state([&](FileHeader& header, AllocatorSet& allocators) {
    std::cout << "page size " << header.layout_words().page_size << ", regions " << allocators.num_regions()
              << ", primary slot " << int(header.primary_index()) << ", two-phase " << header.two_phase_commit()
              << ", format " << int(header.primary_slot().version) << "\n";
    for (std::uint8_t i = 0; i < 2; ++i) {
      const CommitSlot& slot = header.slot(i);
      std::cout << "slot " << int(i) << ": transaction " << slot.transaction_id.value << " user "
                << root_text(slot.user_root) << " system " << root_text(slot.system_root) << " freed "
                << root_text(slot.freed_tree_root) << "\n";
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
    std::cout << "the primary commit slot fails its checksum\n";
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
    if (name == "header") return show_header(store);
    if (name == "tables") return list_directory(store, store->user_root());
    if (name == "system") return list_directory(store, store->system_root());
    if (name == "dump") return dump(db, table);
    if (name == "verify") return verify(store);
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

// The copy and its folder, as plain strings for the signal handler, which
// may only make async-signal-safe calls (unlink, rmdir, signal, raise).
char g_copy_path[4096];
char g_folder_path[4096];

extern "C" void remove_copy_and_die(int signal_number) {
  if (g_copy_path[0] != '\0') ::unlink(g_copy_path);
  if (g_folder_path[0] != '\0') ::rmdir(g_folder_path);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

constexpr std::array<int, 5> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// A folder of this run's own below the temporary folder, removed with all
// it holds when this goes, or when one of `kEndingSignals` ends the tool.
class PrivateFolder {
 public:
  static common::Result<PrivateFolder> make(const std::string& copy_name) {
    ZENDRA_TRY_ASSIGN(std::filesystem::path made, platform::make_unique_temp_dir("lumo-tool-"));
    // mkdtemp made it 0700 for us; it is used only while it is still that
    // folder, and no link to another.
    auto checked = platform::check_private_dir(made);
    if (!checked) {
      ::rmdir(made.c_str());
      return common::unexpected(checked.error());
    }
    PrivateFolder folder(*checked, *checked / copy_name);
    if (folder.copy_.string().size() >= sizeof g_copy_path)
      return common::unexpected(common::Error{"the temporary folder's path is too long: " + folder.path_.string()});
    std::strcpy(g_folder_path, folder.path_.c_str());
    std::strcpy(g_copy_path, folder.copy_.c_str());
    for (int signal_number : kEndingSignals) ::signal(signal_number, remove_copy_and_die);
    return folder;
  }

  PrivateFolder(PrivateFolder&& other) noexcept
      : path_(std::move(other.path_)), copy_(std::move(other.copy_)), owned_(std::exchange(other.owned_, false)) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (!owned_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    g_copy_path[0] = '\0';
    g_folder_path[0] = '\0';
  }

  const std::filesystem::path& copy() const { return copy_; }

 private:
  PrivateFolder(std::filesystem::path path, std::filesystem::path copy)
      : path_(std::move(path)), copy_(std::move(copy)), owned_(true) {}

  std::filesystem::path path_;
  std::filesystem::path copy_;
  bool owned_;
};

// Copies the file (mode 0600, a new name); runs of zeros stay holes, as in
// a sparse database file.
platform::IoResult<void> copy_file(const platform::File& source, const std::filesystem::path& target) {
  ZENDRA_TRY_ASSIGN(platform::File copy, platform::File::open(target, platform::OpenMode::CreateNew));
  ZENDRA_TRY_ASSIGN(std::uint64_t length, source.length());
  ZENDRA_TRY(copy.set_length(length));
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::uint64_t offset = 0; offset < length; offset += chunk.size()) {
    const std::span<std::uint8_t> part(chunk.data(), std::min<std::uint64_t>(chunk.size(), length - offset));
    ZENDRA_TRY(source.read_at(offset, part));
    if (std::any_of(part.begin(), part.end(), [](std::uint8_t b) { return b != 0; }))
      ZENDRA_TRY(copy.write_at(offset, part));
  }
  return {};
}

// Runs `command` on what the broker's open would make of the file: a
// private copy, opened as the broker opens it (repaired) and closed again.
int on_repaired_copy(const platform::File& source, const std::filesystem::path& path, const Command& command) {
  auto folder = PrivateFolder::make(path.filename().empty() ? "copy.lumo" : path.filename().string());
  if (!folder) {
    std::cerr << "cannot make a private copy to repair: " << folder.error().message << "\n";
    return kFailed;
  }
  auto copied = copy_file(source, folder->copy());
  if (!copied) {
    std::cerr << "cannot make a private copy to repair: " << copied.error().text() << "\n";
    return kFailed;
  }
  {
    auto repaired = DatabaseHandle::open_file(folder->copy(), tool_settings());
    if (!repaired) {
      std::cerr << "the repair a broker would make fails: " << repaired.error().text() << "\n";
      return kFailed;
    }
  }
  auto reopened = DatabaseHandle::open_read_only(folder->copy(), tool_settings());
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
  return on_repaired_copy(*source, path, *command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Reached after the private copy, if any, was removed.
    std::cerr << "lumo-tool: " << e.what() << "\n";
    return kFailed;
  }
}
