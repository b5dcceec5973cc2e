// What the list's streamed body is compared with: the page a list must hold
// for given records, and the body as the API built it whole before it wrote
// the list record by record. The streamed body must equal it byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zendra/queue/record.hpp"
#include "zendra/queue/storage.hpp"

namespace zendra::api::testing {

// The service's contract: every match newest first by `created_at`, equal
// times in key order, then `offset` matches skipped and at most `limit` kept.
inline MessagePage expected_page(std::vector<QueuedMessage> records, std::optional<MessageState> filter,
                                 std::uint64_t limit, std::uint64_t offset) {
  std::erase_if(records, [&](const QueuedMessage& m) { return filter && m.state != *filter; });
  std::sort(records.begin(), records.end(), [](const QueuedMessage& a, const QueuedMessage& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.key() < b.key();
  });
  MessagePage page;
  page.total = records.size();
  for (std::uint64_t n = offset; n < records.size() && page.messages.size() < limit; ++n)
    page.messages.push_back(records[n]);
  return page;
}

// Pages worth comparing: the default, a limit and an offset, filters, an
// offset past the end, a filter nothing matches, and no room at all.
struct ListCase {
  std::string query;
  std::optional<MessageState> filter;
  std::uint64_t limit, offset;
};
inline const std::vector<ListCase>& list_cases() {
  static const std::vector<ListCase> cases = {
      {"", std::nullopt, 100, 0},
      {"?limit=2", std::nullopt, 2, 0},
      {"?limit=3&offset=2", std::nullopt, 3, 2},
      {"?state=failed", MessageState::Failed, 100, 0},
      {"?state=completed&limit=1&offset=1", MessageState::Completed, 1, 1},
      {"?offset=99", std::nullopt, 100, 99},
      {"?state=cancelled", MessageState::Cancelled, 100, 0},
      {"?limit=0", std::nullopt, 0, 0},
  };
  return cases;
}

// The whole body, as the API's encoder wrote it before the list was
// streamed (kept unchanged, as the oracle).
inline std::string whole_list_json(const MessagePage& page, std::uint64_t limit, std::uint64_t offset) {
  std::string out = "{\"messages\":[";
  for (std::size_t i = 0; i < page.messages.size(); ++i) {
    if (i) out += ',';
    out += page.messages[i].to_json();
  }
  out += "],\"total\":" + std::to_string(page.total) + ",\"limit\":" + std::to_string(limit) +
         ",\"offset\":" + std::to_string(offset) + "}";
  return out;
}

// Compares long texts without printing them whole.
inline void expect_same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return;
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  ADD_FAILURE() << "texts of " << actual.size() << " and " << expected.size() << " bytes differ from byte " << at
                << ": \"" << actual.substr(at, 60) << "\" against \"" << expected.substr(at, 60) << "\"";
}

}  // namespace zendra::api::testing
