// A YAML document as a small tree of our own, built from libyaml's event
// parser, and the typing of plain scalars by the YAML 1.2 core schema.
//
// The tree keeps what the configuration reader needs and libyaml's own
// document loader would lose or blur: each scalar's exact text, its style
// (so a quoted "7700" stays a text and `~`, `null` and an empty plain value
// stay distinct) and its tag, and each node's line and column.
//
// Aliases share the anchored node instead of copying it, so a document's
// tree is never larger than its text. Three limits keep hostile input cheap:
// nesting deeper than kMaxDepth levels (counting what an alias brings in),
// an alias to a node that is still open (a cycle), and more than
// kMaxAliasExpansion nodes brought in through aliases in total, each fail
// with an error. Nodes are immutable once built; any thread may read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace zendra::yaml {

inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::uint64_t kMaxAliasExpansion = 100'000;

struct Mark {
  std::size_t line = 0;    // counted from 1
  std::size_t column = 0;  // counted from 1
};

enum class NodeKind : std::uint8_t { kScalar, kSequence, kMapping };
enum class ScalarStyle : std::uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  NodeKind kind = NodeKind::kScalar;
  Mark mark;
  std::string tag;  // resolved tag as libyaml gives it, empty when none
  // Scalars.
  std::string text;
  ScalarStyle style = ScalarStyle::kPlain;
  // Sequences.
  std::vector<NodePtr> items;
  // Mappings, in document order.
  std::vector<std::pair<NodePtr, NodePtr>> entries;
  // Nodes in this subtree with every alias expanded (saturating), and the
  // subtree's nesting height (0 for a scalar).
  std::uint64_t expanded = 1;
  std::size_t height = 0;

  bool is_scalar() const { return kind == NodeKind::kScalar; }
  bool is_empty_plain() const { return is_scalar() && style == ScalarStyle::kPlain && text.empty(); }
};

// Parses a text that must hold exactly one document. Error texts:
// "EOF while parsing a value" (no document), "deserializing from YAML
// containing more than one document is not supported", "recursion limit
// exceeded", libyaml's own syntax errors, and the alias errors; all but the
// first two end with " at line L column C".
common::Result<NodePtr> parse_document(std::string_view text);

// The value a scalar stands for. Only plain scalars are typed (a quoted,
// literal or folded scalar, and one tagged !!str or !, is always a string).
struct Scalar {
  enum class Type : std::uint8_t { kNull, kBool, kInt, kFloat, kString };
  Type type = Type::kString;
  bool boolean = false;
  // Integers: sign and magnitude; `overflow` when the magnitude does not fit
  // 64 bits (then `digits` holds the text for messages).
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  std::string digits;
  double real = 0;
};

Scalar resolve(const Node& scalar);
// Typing of a plain scalar's text alone; the writer uses it to decide which
// texts must be quoted to read back as texts.
Scalar resolve_plain(std::string_view text);

}  // namespace zendra::yaml
