// The stored form of a persistent savepoint and its decoded `RestorePoint`.
//
// This engine creates no savepoint, but a file may hold some; they are read
// at every open, and each keeps its snapshot's pages reserved.
//
// `SerializedSavepoint` (little-endian):
//
// | offset | size  | field                                                  |
// |--------|-------|--------------------------------------------------------|
// | 0      | 1     | version: 2 or 3                                        |
// | 1      | 8     | SavepointId                                            |
// | 9      | 8     | TransactionId of the snapshot                          |
// | 17     | 1     | user-tables root present: 0 or 1                       |
// | 18     | 32    | user-tables TreeRoot (read only when present)          |
// | 50     | 1     | version 2: system-tables root present                  |
// | 51     | 32    | version 2: system-tables TreeRoot                      |
// | 83     | 1     | version 2: legacy freed-tree root present              |
// | 84     | 32    | version 2: legacy freed-tree TreeRoot                  |
// | 116    | 4     | version 2: n, number of region allocator states (u32)  |
// | 120    | 4     | version 2: L, byte length of each state (u32)          |
// | 124    | n x L | version 2: the states, back to back                    |
//
// A version-3 record is exactly 50 bytes, a version-2 record exactly
// 124 + n x L; every other length, version or presence byte is `Corrupted`.
//
// Thread-safety: plain values and a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "lumo/error.hpp"
#include "lumo/types.hpp"
#include "tree_store/page_store/base.hpp"

namespace lumo {

struct RestorePoint {
  std::uint8_t version = 0;
  std::uint64_t savepoint_id = 0;
  TransactionId transaction_id;
  std::optional<TreeRoot> user_root;
  std::optional<TreeRoot> system_root;
  std::optional<TreeRoot> freed_root;
  std::vector<std::vector<std::uint8_t>> regional_allocators;
};

common::Result<RestorePoint, StoreError> decode_serialized_savepoint(ByteView bytes);

}  // namespace lumo
