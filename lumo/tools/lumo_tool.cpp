// lumo-tool: a developer's look into a lumo database file.
//
//   lumo-tool header FILE        the header flags and both commit slots
//   lumo-tool tables FILE        the user tables with their entry counts
//   lumo-tool system FILE        the system tables with their definitions
//   lumo-tool dump FILE TABLE    every entry of a text-keyed table
//   lumo-tool verify FILE        every tree against its checksums
//   lumo-tool fsck FILE          every page reachable exactly once, or free
//
// The file is opened as the engine opens it (repairing it after an unclean
// close), so run it only on a file no broker holds. Exit code 0 when the
// check passed, 1 when it found a problem, 2 for a usage error.
#include <cstdio>
#include <iostream>
#include <string>

#include "lumo/db.hpp"
#include "repair.hpp"
#include "tree_store/page_store/file_backend/linux.hpp"
#include "tree_store/page_store/header.hpp"
#include "tree_store/table_tree_base.hpp"

namespace {

using namespace lumo;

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

int list_directory(PageStore& store, const std::shared_ptr<PageStore>& shared, std::optional<TreeRoot> root) {
  (void)store;
  auto reader = ReadOnlyTree::create(root, false, nullptr, shared, text_table_shape());
  if (!reader) {
    std::cerr << reader.error().text() << "\n";
    return 1;
  }
  auto range = reader->range(RangeBounds::all());
  if (!range) {
    std::cerr << range.error().text() << "\n";
    return 1;
  }
  while (true) {
    auto entry = range->next();
    if (!entry) {
      std::cerr << entry.error().text() << "\n";
      return 1;
    }
    if (!*entry) return 0;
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

int usage() {
  std::cerr << "usage: lumo-tool header|tables|system|verify|fsck FILE\n       lumo-tool dump FILE TABLE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  DatabaseSettings settings = DatabaseSettings::create();
  settings.read_cache_bytes = 64 << 20;
  settings.write_cache_bytes = 16 << 20;
  settings.on_repair = [](RepairProgress& p) { std::cerr << "repairing: " << p.fraction_done << "\n"; };
  auto opened = [&]() -> common::Result<DatabaseHandle, OpenError> {
    // The tool reads files that exist; a mistyped path must not leave an
    // empty file behind.
    auto backend = FileBackend::open(argv[2], platform::OpenMode::ReadWrite);
    if (!backend) return common::unexpected(std::move(backend).error());
    return DatabaseHandle::open(std::move(*backend), false, settings);
  }();
  if (!opened) {
    std::cerr << opened.error().text() << "\n";
    return 1;
  }
  const std::shared_ptr<PageStore>& store = opened->page_store_for_tool();

  if (command == "header") {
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
    return 0;
  }
  if (command == "tables") return list_directory(*store, store, store->user_root());
  if (command == "system") return list_directory(*store, store, store->system_root());
  if (command == "dump") {
    if (argc < 4) return usage();
    auto txn = opened->begin_read();
    if (!txn) {
      std::cerr << txn.error().text() << "\n";
      return 1;
    }
    auto table = txn->open_table(TableSpec::text_to_bytes(argv[3]));
    if (!table) {
      std::cerr << table.error().text() << "\n";
      return 1;
    }
    auto it = table->iter();
    while (it) {
      auto entry = it->next();
      if (!entry) {
        std::cerr << entry.error().text() << "\n";
        return 1;
      }
      if (!*entry) return 0;
      std::cout << printable((*entry)->key) << "\t" << printable((*entry)->value) << "\n";
    }
    return 1;
  }
  if (command == "verify") {
    auto ok = check_active_slot(store);
    if (!ok) {
      std::cerr << ok.error().text() << "\n";
      return 1;
    }
    std::cout << (*ok ? "checksums match\n" : "checksum mismatch\n");
    return *ok ? 0 : 1;
  }
  if (command == "fsck") {
    auto report = check_consistency(store);
    if (!report) {
      std::cerr << report.error().text() << "\n";
      return 1;
    }
    std::cout << "reachable pages " << report->reachable_pages << ", allocated pages " << report->allocated_pages
              << ", leaked " << report->leaked.size() << ", doubly used " << report->doubly_used.size()
              << ", reachable but free " << report->reachable_but_free.size() << "\n";
    return report->ok() ? 0 : 1;
  }
  return usage();
}
