/*
 * Drives libyaml's event parser over a text and builds the shared node tree from its events;
 * typing a plain scalar is a separate step done on request. Builder keeps a stack with one Frame
 * per open collection, and scalars, aliases and closed collections pass through attach, which puts
 * them in the innermost frame or makes them the root. A collection is attached only when it
 * closes, so its expanded and height are final when its parent adds them up. Typing tries null,
 * booleans, integers and floats in turn and falls back to a string.
 */
#include "yaml_tree.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

namespace zendra::yaml {
namespace {

std::string at(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

Mark to_mark(const yaml_mark_t& mark) { return Mark{mark.line + 1, mark.column + 1}; }

common::Unexpected<common::Error> fail(std::string text) { return common::unexpected(common::Error{std::move(text)}); }

// libyaml leaves an absent tag or anchor null; here that becomes the empty string, which the
// builder reads as "none".
std::string as_text(const yaml_char_t* chars) {
  return chars ? std::string(reinterpret_cast<const char*>(chars)) : std::string();
}

ScalarStyle to_style(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::kFolded;
    default: return ScalarStyle::kPlain;
  }
}

// Compares with max - b because a + b itself would wrap: for a = max and b = 1, a exceeds max - 1
// and the result stays max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// libyaml's parser and event, released on every path out.
struct Parser {
  yaml_parser_t parser;
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() { yaml_parser_delete(&parser); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t event;
  // Set only after a successful parse, so that the destructor does not delete an event that was
  // never filled in.
  bool live = false;
  ~Event() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

// One collection being built.
struct Frame {
  // Not const here, unlike NodePtr, because children are still being added while the frame is
  // open.
  std::shared_ptr<Node> node;
  std::string anchor;
  // A mapping's key waiting for its value; null means that the next child is a key.
  NodePtr pending_key;
};

// The state of an anchor: the node it names, or none while that node is
// still open (an alias to it then would make the tree a cycle).
using Anchors = std::unordered_map<std::string, NodePtr>;

class Builder {
 public:
  common::Result<NodePtr> run(std::string_view text) {
    yaml_parser_set_input_string(&parser_.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // Naming the encoding turns off libyaml's own detection, so the bytes are read as UTF-8
    // however they begin.
    yaml_parser_set_encoding(&parser_.parser, YAML_UTF8_ENCODING);
    for (;;) {
      // Scoped to one turn of the loop, so each event is freed before the next is parsed. The tree
      // must copy what it keeps.
      Event ev;
      if (!yaml_parser_parse(&parser_.parser, &ev.event)) return syntax_error();
      ev.live = true;
      const yaml_event_t& e = ev.event;
      switch (e.type) {
        case YAML_DOCUMENT_START_EVENT:
          if (++documents_ > 1) {
            return fail("deserializing from YAML containing more than one document is not supported");
          }
          break;
        case YAML_STREAM_END_EVENT:
          // An empty or comment-only text ends without a root. A bare `---` does not come here,
          // since it yields an empty plain scalar.
          if (!root_) return fail("EOF while parsing a value");
          return root_;
        case YAML_SCALAR_EVENT: {
          auto node = std::make_shared<Node>();
          node->kind = NodeKind::kScalar;
          node->mark = to_mark(e.start_mark);
          node->tag = as_text(e.data.scalar.tag);
          // Uses the length rather than a terminator, since an escape in a double-quoted scalar
          // can produce a NUL byte.
          node->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          node->style = to_style(e.data.scalar.style);
          // A scalar cannot contain an alias, so its anchor is usable at once. Redefining a name
          // leaves earlier aliases on the old node, which they hold by pointer.
          if (e.data.scalar.anchor) anchors_[as_text(e.data.scalar.anchor)] = node;
          attach(std::move(node));
          break;
        }
        case YAML_ALIAS_EVENT: {
          const std::string name = as_text(e.data.alias.anchor);
          auto found = anchors_.find(name);
          if (found == anchors_.end()) return fail("unknown anchor `" + name + "`" + at(e.start_mark));
          // A name that is present but null belongs to a collection still on the stack.
          if (!found->second) {
            return fail("alias `" + name + "` refers to a node that contains it" + at(e.start_mark));
          }
          const NodePtr& target = found->second;
          // The target's levels add to those open here: inside 100 collections an alias to a node
          // of height 28 gives 128 and passes, height 29 fails.
          if (stack_.size() + target->height > kMaxDepth) return fail("recursion limit exceeded" + at(e.start_mark));
          // Counts nested aliases too. If `a` holds 9 scalars its expanded is 10; a sequence `b`
          // of 9 aliases to `a` adds 90 here and gets an expanded of 91, which each alias to `b`
          // then adds.
          expansion_ = saturating_add(expansion_, target->expanded);
          if (expansion_ > kMaxAliasExpansion) {
            return fail("alias expansion limit exceeded" + at(e.start_mark));
          }
          attach(target);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (stack_.size() + 1 > kMaxDepth) return fail("recursion limit exceeded" + at(e.start_mark));
          auto node = std::make_shared<Node>();
          const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
          node->kind = seq ? NodeKind::kSequence : NodeKind::kMapping;
          node->mark = to_mark(e.start_mark);
          node->tag = as_text(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
          // Even an empty collection is one level; attach raises this as deeper children arrive.
          node->height = 1;
          Frame frame{node, as_text(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor), nullptr};
          // Redefining an anchor is allowed; until this node closes, the name
          // stands for it and an alias to it is a cycle.
          if (!frame.anchor.empty()) anchors_[frame.anchor] = nullptr;
          stack_.push_back(std::move(frame));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Frame frame = std::move(stack_.back());
          // The frame must be off the stack before attach runs, or the node would be added to
          // itself instead of its parent.
          stack_.pop_back();
          // From here on aliases may use the name. This copy has to precede the move below.
          if (!frame.anchor.empty()) anchors_[frame.anchor] = frame.node;
          attach(std::move(frame.node));
          break;
        }
        default: break;
      }
    }
  }

 private:
  // The position is added only when libyaml reports a problem, because problem_mark belongs to it.
  common::Unexpected<common::Error> syntax_error() const {
    const yaml_parser_t& p = parser_.parser;
    std::string text = p.problem ? p.problem : "invalid YAML";
    if (p.context) text = std::string(p.context) + ", " + text;
    if (p.problem) text += at(p.problem_mark);
    return fail(std::move(text));
  }

  // Called once for each finished node, in document order; mappings rely on that order to pair
  // keys with values.
  void attach(NodePtr node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& top = stack_.back();
    Node& parent = *top.node;
    // Both totals read the child, so they come before it is moved away. Keys count as well as
    // values.
    parent.expanded = saturating_add(parent.expanded, node->expanded);
    parent.height = std::max(parent.height, node->height + 1);
    if (parent.kind == NodeKind::kSequence) {
      parent.items.push_back(std::move(node));
    } else if (!top.pending_key) {
      top.pending_key = std::move(node);
    } else {
      parent.entries.emplace_back(std::move(top.pending_key), std::move(node));
      top.pending_key = nullptr;
    }
  }

  Parser parser_;
  std::vector<Frame> stack_;
  Anchors anchors_;
  NodePtr root_;
  int documents_ = 0;
  // Total for the whole document; it only grows, so many small aliases reach the limit as surely
  // as one large one.
  std::uint64_t expansion_ = 0;
};

// False for an empty text, which is why "0x", "0o" and a lone sign are not integers.
bool all_of(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "0x1F" gives 31, "0o17" gives 15 and "017" is decimal 17. A sign is accepted only before decimal
// digits, so "-0x1F" ends up a string.
std::optional<Scalar> as_integer(std::string_view text) {
  Scalar s;
  s.type = Scalar::Type::kInt;
  int base = 10;
  std::string_view digits = text;
  if (text.starts_with("0x")) {
    base = 16;
    digits = text.substr(2);
    if (!all_of(digits, is_hex)) return std::nullopt;
  } else if (text.starts_with("0o")) {
    base = 8;
    digits = text.substr(2);
    if (!all_of(digits, is_oct)) return std::nullopt;
  } else {
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      s.negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!all_of(digits, is_dec)) return std::nullopt;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s.magnitude, base);
  if (ec == std::errc::result_out_of_range) {
    // Still an integer, so it is not retried as a float: 18446744073709551616 is one past the
    // 64-bit maximum and is kept as text, without a leading plus.
    s.overflow = true;
    s.digits = std::string(text.starts_with('+') ? text.substr(1) : text);
  } else if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return s;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_syntax(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_dec(t[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < t.size() && t[i] == '.') {
    dot = true;
    ++i;
    while (i < t.size() && is_dec(t[i])) ++i, ++frac_digits;
  }
  // Accepts "1." and ".5" but not a lone ".".
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !dot) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_dec(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

std::optional<Scalar> as_float(std::string_view text) {
  Scalar s;
  s.type = Scalar::Type::kFloat;
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    s.real = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return s;
  }
  // Compares the whole text, not body, so a signed "+.nan" is not a number.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    s.real = std::numeric_limits<double>::quiet_NaN();
    return s;
  }
  if (!is_float_syntax(text)) return std::nullopt;
  // from_chars rejects a leading plus, so it gets the text without its sign, and a minus is
  // applied afterwards.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), s.real);
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small gives zero, as a reader of the
    // number would round it.
    const bool tiny = body.find_first_of("eE") != std::string_view::npos && body[body.find_first_of("eE") + 1] == '-';
    s.real = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  if (negative) s.real = -s.real;
  return s;
}

}  // namespace

// A Builder serves one parse: its anchors, root and counters are not reset.
common::Result<NodePtr> parse_document(std::string_view text) { return Builder().run(text); }

// Integers must be tried before floats, because the float syntax also accepts "12". Words such as
// "yes" match nothing and stay strings.
Scalar resolve_plain(std::string_view text) {
  Scalar s;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    s.type = Scalar::Type::kNull;
  } else if (text == "true" || text == "True" || text == "TRUE") {
    s.type = Scalar::Type::kBool;
    s.boolean = true;
  } else if (text == "false" || text == "False" || text == "FALSE") {
    s.type = Scalar::Type::kBool;
  } else if (auto i = as_integer(text)) {
    s = std::move(*i);
  } else if (auto f = as_float(text)) {
    s = *f;
  }
  return s;
}

Scalar resolve(const Node& scalar) {
  if (scalar.style != ScalarStyle::kPlain || scalar.tag == "tag:yaml.org,2002:str" || scalar.tag == "!") {
    // The default Scalar is a string and carries no text; the caller reads that from the node.
    return Scalar{};
  }
  return resolve_plain(scalar.text);
}

}  // namespace zendra::yaml
