// The typed reader from the YAML node tree to a Config.
//
// Each record is read by one walk over its mapping, guided by its rows in
// schema.hpp: keys are matched exactly, unknown keys are skipped with their
// values unlooked-at, a known key seen twice is an error, and keys not seen
// keep the record's defaults. The first problem ends the read; its message
// gets the failing value's key path in front and its line and column behind.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#include "schema.hpp"
#include "text.hpp"
#include "yaml_tree.hpp"
#include "zendra/config.hpp"

namespace zendra {
namespace {

namespace t = config_text;
namespace schema = config_schema;
using yaml::Node;
using yaml::NodeKind;
using yaml::Scalar;
using Entry = std::pair<yaml::NodePtr, yaml::NodePtr>;

struct Fail {
  std::string message;
  std::string path;
  std::optional<yaml::Mark> mark;
};

template <typename T>
using R = common::Result<T, Fail>;

std::string found(const Node& node) {
  if (node.kind == NodeKind::kMapping) return std::string(t::kFoundMap);
  if (node.kind == NodeKind::kSequence) return std::string(t::kFoundSequence);
  const Scalar s = yaml::resolve(node);
  switch (s.type) {
    case Scalar::Type::kNull: return "unit value";
    case Scalar::Type::kBool: return t::found_bool(s.boolean);
    case Scalar::Type::kInt:
      return s.overflow ? t::found_integer_text(s.digits) : t::found_integer(s.negative, s.magnitude);
    case Scalar::Type::kFloat: return t::found_float(s.real);
    case Scalar::Type::kString: break;
  }
  return t::found_string(node.text);
}

bool is_null(const Node& node) { return node.is_scalar() && yaml::resolve(node).type == Scalar::Type::kNull; }

bool resolves_to(const Node& node, Scalar::Type type) { return node.is_scalar() && yaml::resolve(node).type == type; }

class Reader {
 public:
  R<Config> config(const Node& root) {
    Config c;
    ZENDRA_TRY(record(root, c));
    return c;
  }

 private:
  // Keeps the key path of the value being read.
  class Step {
   public:
    Step(std::vector<std::string>& path, std::string segment) : path_(path) { path_.push_back(std::move(segment)); }
    ~Step() { path_.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    std::vector<std::string>& path_;
  };

  common::Unexpected<Fail> fail(std::string message, const Node& at) const {
    std::string path;
    for (const std::string& segment : path_) {
      if (!path.empty() && segment.front() != '[') path += '.';
      path += segment;
    }
    return common::unexpected(Fail{std::move(message), std::move(path), at.mark});
  }

  // Reads the value of one row into its member, the key's step on the path.
  template <typename F>
  R<void> read_field(const F& row, typename F::RecordType& into, const Node& v) {
    Step step(path_, std::string(row.key));
    return value(v, into.*row.member, row.kind, schema::typed_by_look<typename F::RecordType>());
  }

  // The first row that must be given and was not seen, reported at `at`.
  template <schema::Record Rec>
  R<void> check_required(std::uint32_t seen, const Node& at) {
    R<void> missing;
    std::size_t i = 0;
    schema::for_each_field<Rec>([&](const auto& row) {
      if (missing && row.need == schema::Need::kRequired && !(seen & (1u << i))) {
        missing = fail(t::missing_field(row.key), at);
      }
      ++i;
    });
    return missing;
  }

  // A record given as a mapping; a key with nothing after it stands for an
  // empty record.
  template <schema::Record Rec>
  R<void> record(const Node& v, Rec& r) {
    std::uint32_t seen = 0;
    if (!v.is_empty_plain()) {
      if (v.kind != NodeKind::kMapping) return fail(t::invalid_type(found(v), schema::Schema<Rec>::kDescription), v);
      std::vector<const Entry*> entries;
      for (const auto& entry : v.entries) entries.push_back(&entry);
      ZENDRA_TRY_ASSIGN(seen, fields_by_key(r, entries));
    }
    return check_required<Rec>(seen, v);
  }

  // The known keys among `entries`, each read into its field. Returns the
  // set of keys seen, one bit per row.
  template <schema::Record Rec>
  R<std::uint32_t> fields_by_key(Rec& r, std::span<const Entry* const> entries) {
    static constexpr auto kKeys = schema::keys<Rec>();
    std::uint32_t seen = 0;
    for (const auto* entry : entries) {
      const Node& key = *entry->first;
      if (!key.is_scalar()) return fail(t::invalid_type(found(key), t::kFieldIdentifier), key);
      std::size_t i = 0;
      while (i < kKeys.size() && kKeys[i] != key.text) ++i;
      if (i == kKeys.size()) continue;
      if (seen & (1u << i)) return fail(t::duplicate_field(kKeys[i]), key);
      seen |= 1u << i;
      ZENDRA_TRY(
          (schema::with_field<Rec, R<void>>(i, [&](const auto& row) { return read_field(row, r, *entry->second); })));
    }
    return seen;
  }

  // ---- Values, by the member's type ----

  template <schema::Record Rec>
  R<void> value(const Node& v, Rec& out, std::string_view, bool) {
    return record(v, out);
  }

  template <schema::Record Rec>
  R<void> value(const Node& v, std::optional<Rec>& out, std::string_view kind, bool) {
    if (is_null(v)) {
      out.reset();
      return common::ok<Fail>();
    }
    if (v.kind != NodeKind::kMapping) return fail(t::invalid_type(found(v), kind), v);
    Rec r;
    ZENDRA_TRY(record(v, r));
    out = std::move(r);
    return common::ok<Fail>();
  }

  R<void> value(const Node& v, std::vector<SinkConfig>& out, std::string_view kind, bool) {
    out.clear();
    if (v.is_empty_plain()) return common::ok<Fail>();
    if (v.kind != NodeKind::kSequence) return fail(t::invalid_type(found(v), kind), v);
    out.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      Step step(path_, "[" + std::to_string(i) + "]");
      ZENDRA_TRY_ASSIGN(SinkConfig sink, this->sink(*v.items[i]));
      out.push_back(std::move(sink));
    }
    return common::ok<Fail>();
  }

  // Any scalar is a text where a text belongs, unless values are typed by
  // their look.
  R<void> value(const Node& v, std::string& out, std::string_view kind, bool by_look) {
    if (by_look ? !resolves_to(v, Scalar::Type::kString) : !v.is_scalar()) {
      return fail(t::invalid_type(found(v), kind), v);
    }
    out = v.text;
    return common::ok<Fail>();
  }

  R<void> value(const Node& v, std::optional<std::string>& out, std::string_view kind, bool by_look) {
    if (is_null(v)) {
      out.reset();
      return common::ok<Fail>();
    }
    return value(v, out.emplace(), kind, by_look);
  }

  R<void> value(const Node& v, std::optional<std::filesystem::path>& out, std::string_view kind, bool) {
    if (!v.is_scalar()) return fail(t::invalid_type(found(v), kind), v);
    if (is_null(v)) {
      out.reset();
    } else {
      out = std::filesystem::path(v.text);
    }
    return common::ok<Fail>();
  }

  R<void> value(const Node& v, bool& out, std::string_view kind, bool) {
    if (!resolves_to(v, Scalar::Type::kBool)) return fail(t::invalid_type(found(v), kind), v);
    out = yaml::resolve(v).boolean;
    return common::ok<Fail>();
  }

  // An unsigned field: one too large is of the right kind but out of range.
  // A negative number is of the wrong kind, or out of range where values
  // are typed by their look.
  template <typename T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) R<void> value(const Node& v, T& out,
                                                                            std::string_view kind, bool by_look) {
    if (v.is_scalar()) {
      const Scalar s = yaml::resolve(v);
      if (s.type == Scalar::Type::kInt) {
        const bool negative = s.negative && (s.magnitude != 0 || s.overflow);
        if (negative && !by_look) return fail(t::invalid_type(found(v), kind), v);
        if (negative || s.overflow || s.magnitude > std::numeric_limits<T>::max()) {
          return fail(t::invalid_value(found(v), kind), v);
        }
        out = static_cast<T>(s.magnitude);
        return common::ok<Fail>();
      }
    }
    return fail(t::invalid_type(found(v), kind), v);
  }

  // ---- Sinks ----

  // A sink element: a mapping with a "type" key anywhere in it, or a
  // sequence of the tag followed by the webhook's values by position. The
  // tag is decided before any of the webhook's values is looked at.
  R<SinkConfig> sink(const Node& v) {
    using Webhook = SinkConfig::Webhook;
    Webhook w;
    if (v.kind == NodeKind::kMapping) {
      const Node* tag = nullptr;
      std::vector<const Entry*> rest;
      for (const auto& entry : v.entries) {
        if (entry.first->is_scalar() && entry.first->text == "type") {
          if (tag) return fail(t::duplicate_field("type"), *entry.first);
          tag = entry.second.get();
        } else {
          rest.push_back(&entry);
        }
      }
      if (!tag) return fail(t::missing_field("type"), v);
      ZENDRA_TRY(check_tag(*tag));
      ZENDRA_TRY_ASSIGN(std::uint32_t seen, fields_by_key(w, rest));
      ZENDRA_TRY(check_required<Webhook>(seen, v));
      return SinkConfig{std::move(w)};
    }
    if (v.kind == NodeKind::kSequence) {
      if (v.items.empty()) return fail(t::missing_field("type"), v);
      ZENDRA_TRY(check_tag(*v.items[0]));
      constexpr std::size_t kPlaces = schema::positional_count<Webhook>();
      const std::size_t count = v.items.size() - 1;
      R<void> read;
      std::size_t i = 0;
      schema::for_each_field<Webhook>([&](const auto& row) {
        if (read && i < count) {
          read = read_field(row, w, *v.items[i + 1]);
        } else if (read && row.need == schema::Need::kRequired) {
          read = fail(t::invalid_length(i, t::with_elements(schema::Schema<Webhook>::kDescription, kPlaces)), v);
        }
        ++i;
      });
      ZENDRA_TRY(read);
      if (count > kPlaces) {
        return fail(t::invalid_length(count, std::to_string(kPlaces) + " elements in sequence"), v);
      }
      return SinkConfig{std::move(w)};
    }
    return fail(t::invalid_type(found(v), t::kSinkConfig), v);
  }

  R<void> check_tag(const Node& tag) {
    if (!tag.is_scalar()) return fail(t::invalid_type(found(tag), t::kVariantIdentifier), tag);
    if (tag.text != schema::Schema<SinkConfig::Webhook>::kTag) return fail(t::unknown_variant(tag.text), tag);
    return common::ok<Fail>();
  }

  std::vector<std::string> path_;
};

}  // namespace

common::Result<Config> read_config_yaml(std::string_view text) {
  ZENDRA_TRY_ASSIGN(yaml::NodePtr root, yaml::parse_document(text));
  R<Config> read = Reader().config(*root);
  if (read) return std::move(read).value();
  Fail f = std::move(read).error();
  std::string message = f.path.empty() ? std::move(f.message) : f.path + ": " + f.message;
  if (f.mark) message += " at line " + std::to_string(f.mark->line) + " column " + std::to_string(f.mark->column);
  return common::unexpected(common::Error{std::move(message)});
}

}  // namespace zendra
