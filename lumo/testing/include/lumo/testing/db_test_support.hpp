// Test support for the database layer: databases over a simulated disk,
// small read and write helpers, and the consistency check every scenario
// ends with.
//
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumo/db.hpp"
#include "lumo/testing/fault_injection.hpp"
#include "repair.hpp"
#include "tree_store/page_store/page_manager.hpp"

namespace lumo::testing {

using Content = std::map<std::string, std::string>;

inline bool full_run() {
  const char* full = std::getenv("ZENDRA_FULL");
  return full != nullptr && std::string(full) == "1";
}

inline DatabaseSettings small_settings() {
  DatabaseSettings settings = DatabaseSettings::create();
  settings.read_cache_bytes = 1 << 22;
  settings.write_cache_bytes = 1 << 22;
  return settings;
}

inline common::Result<DatabaseHandle, OpenError> open_on(const std::shared_ptr<SimulatedDisk>& disk,
                                                         DatabaseSettings settings = small_settings()) {
  return DatabaseHandle::open(std::make_unique<FaultInjectingBackend>(disk), true, std::move(settings));
}

inline const TableSpec& messages() {
  static const TableSpec spec = TableSpec::text_to_bytes("messages");
  return spec;
}

// Writes every pair in one transaction and commits, durably unless
// `durable` is false.
inline void put(DatabaseHandle& db, const Content& pairs, bool durable = true) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value()) << txn.error().text();
  {
    auto table = txn->open_table(messages());
    ASSERT_TRUE(table.has_value()) << table.error().text();
    for (const auto& [k, v] : pairs) {
      auto inserted = table->insert(k, bytes_of(v));
      ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
    }
  }
  auto committed = durable ? txn->commit() : txn->commit_without_sync();
  ASSERT_TRUE(committed.has_value()) << committed.error().text();
}

// The table "messages" as a fresh read transaction sees it (empty when it
// does not exist).
inline Content read_all(DatabaseHandle& db) {
  Content out;
  auto txn = db.begin_read();
  EXPECT_TRUE(txn.has_value()) << txn.error().text();
  if (!txn) return out;
  auto table = txn->open_table(messages());
  if (!table) {
    EXPECT_TRUE(table.error().is<TableError::TableDoesNotExist>()) << table.error().text();
    return out;
  }
  auto it = table->iter();
  EXPECT_TRUE(it.has_value());
  while (true) {
    auto entry = it->next();
    EXPECT_TRUE(entry.has_value()) << entry.error().text();
    if (!entry || !*entry) break;
    out.emplace(std::string(text_of((*entry)->key)), std::string(text_of((*entry)->value)));
  }
  return out;
}

// Every page reachable exactly once or free.
inline void expect_consistent(DatabaseHandle& db) {
  auto report = check_consistency(db.page_store_for_tool());
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_TRUE(report->ok()) << "leaked " << report->leaked.size() << " doubly used " << report->doubly_used.size()
                            << " reachable but free " << report->reachable_but_free.size()
                            << (report->leaked.empty() ? "" : " first leak " + report->leaked.front().to_string());
}

}  // namespace lumo::testing
