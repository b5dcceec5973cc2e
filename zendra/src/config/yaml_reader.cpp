// The typed reader from the YAML node tree to a Config.
//
// Each record is read by one walk over its mapping: keys are matched exactly,
// unknown keys are skipped with their values unlooked-at, a known key seen
// twice is an error, and keys not seen keep the record's defaults. The first
// problem ends the read; its message gets the failing value's key path in
// front and its line and column behind.
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#include "text.hpp"
#include "yaml_tree.hpp"
#include "zendra/config.hpp"

namespace zendra {
namespace {

namespace t = config_text;
using yaml::Node;
using yaml::NodeKind;
using yaml::Scalar;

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
    case Scalar::Type::kNull:
      return "unit value";
    case Scalar::Type::kBool:
      return t::found_bool(s.boolean);
    case Scalar::Type::kInt:
      return s.overflow ? t::found_integer_text(s.digits) : t::found_integer(s.negative, s.magnitude);
    case Scalar::Type::kFloat:
      return t::found_float(s.real);
    case Scalar::Type::kString:
      break;
  }
  return t::found_string(node.text);
}

bool is_null(const Node& node) { return node.is_scalar() && yaml::resolve(node).type == Scalar::Type::kNull; }

class Reader {
 public:
  R<Config> config(const Node& root) {
    Config c;
    static constexpr std::array<std::string_view, 7> kKeys = {"tcp",     "watcher", "msh_overrides", "sinks",
                                                              "workers", "api",     "lumo"};
    ZENDRA_TRY_ASSIGN(std::uint32_t seen,
                      walk(root, t::kConfig, kKeys, [&](std::size_t i, const Node& v) -> R<void> {
                        switch (i) {
                          case 0:
                            return assign(c.tcp, tcp(v));
                          case 1:
                            return assign(c.watcher, watcher(v));
                          case 2:
                            return assign(c.msh_overrides, msh_overrides(v));
                          case 3:
                            return assign(c.sinks, sinks(v));
                          case 4:
                            return assign(c.workers, workers(v));
                          case 5:
                            return assign(c.api, api(v));
                          default:
                            return assign(c.lumo, lumo(v));
                        }
                      }));
    if (!(seen & 1u)) return fail(t::missing_field("tcp"), root);
    if (!(seen & 8u)) return fail(t::missing_field("sinks"), root);
    return c;
  }

 private:
  // Keeps the key path of the value being read.
  class Step {
   public:
    Step(std::vector<std::string>& path, std::string segment) : path_(path) {
      path_.push_back(std::move(segment));
    }
    ~Step() { path_.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    std::vector<std::string>& path_;
  };

  template <typename T, typename U>
  static R<void> assign(T& field, R<U> value) {
    if (!value) return common::unexpected(std::move(value).error());
    field = std::move(value).value();
    return common::ok<Fail>();
  }

  common::Unexpected<Fail> fail(std::string message, const Node& at) const {
    std::string path;
    for (const std::string& segment : path_) {
      if (!path.empty() && segment.front() != '[') path += '.';
      path += segment;
    }
    return common::unexpected(Fail{std::move(message), std::move(path), at.mark});
  }

  // Walks a record's mapping; `read` gets the index of each known key and its
  // value. Returns the set of keys seen, one bit per key index.
  R<std::uint32_t> walk(const Node& node, std::string_view description,
                        std::span<const std::string_view> keys,
                        const std::function<R<void>(std::size_t, const Node&)>& read) {
    // A key with nothing after it stands for an empty record.
    if (node.is_empty_plain()) return std::uint32_t{0};
    if (node.kind != NodeKind::kMapping) return fail(t::invalid_type(found(node), description), node);
    std::uint32_t seen = 0;
    for (const auto& [key, value] : node.entries) {
      if (!key->is_scalar()) return fail(t::invalid_type(found(*key), t::kFieldIdentifier), *key);
      std::size_t i = 0;
      while (i < keys.size() && keys[i] != key->text) ++i;
      if (i == keys.size()) continue;
      if (seen & (1u << i)) return fail(t::duplicate_field(keys[i]), *key);
      seen |= 1u << i;
      Step step(path_, std::string(keys[i]));
      ZENDRA_TRY(read(i, *value));
    }
    return seen;
  }

  R<std::string> text(const Node& v) {
    if (!v.is_scalar()) return fail(t::invalid_type(found(v), t::kString), v);
    return v.text;
  }

  R<std::optional<std::string>> optional_text(const Node& v) {
    if (!v.is_scalar()) return fail(t::invalid_type(found(v), t::kString), v);
    if (is_null(v)) return std::optional<std::string>();
    return std::optional<std::string>(v.text);
  }

  R<std::optional<std::filesystem::path>> optional_path(const Node& v) {
    if (!v.is_scalar()) return fail(t::invalid_type(found(v), t::kPath), v);
    if (is_null(v)) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::filesystem::path(v.text));
  }

  R<bool> boolean(const Node& v) {
    if (v.is_scalar()) {
      const Scalar s = yaml::resolve(v);
      if (s.type == Scalar::Type::kBool) return s.boolean;
    }
    return fail(t::invalid_type(found(v), t::kBoolean), v);
  }

  // A typed unsigned field: a negative number is of the wrong kind, one too
  // large is of the right kind but out of range.
  template <typename T>
  R<T> unsigned_int(const Node& v, std::string_view kind) {
    if (v.is_scalar()) {
      const Scalar s = yaml::resolve(v);
      if (s.type == Scalar::Type::kInt && !(s.negative && (s.magnitude != 0 || s.overflow))) {
        if (s.overflow || s.magnitude > std::numeric_limits<T>::max()) {
          return fail(t::invalid_value(found(v), kind), v);
        }
        return static_cast<T>(s.magnitude);
      }
    }
    return fail(t::invalid_type(found(v), kind), v);
  }

  R<TcpConfig> tcp(const Node& v) {
    TcpConfig r;
    static constexpr std::array<std::string_view, 4> kKeys = {"port", "enabled", "host", "frame_memory_budget"};
    ZENDRA_TRY(walk(v, t::kTcpConfig, kKeys, [&](std::size_t i, const Node& x) -> R<void> {
      if (i == 0) return assign(r.port, unsigned_int<std::uint16_t>(x, t::kU16));
      if (i == 1) return assign(r.enabled, boolean(x));
      if (i == 3) return assign(r.frame_memory_budget, unsigned_int<std::size_t>(x, t::kUsize));
      return assign(r.host, text(x));
    }));
    return r;
  }

  R<WatcherConfig> watcher(const Node& v) {
    WatcherConfig r;
    static constexpr std::array<std::string_view, 2> kKeys = {"directory", "enabled"};
    ZENDRA_TRY(walk(v, t::kWatcherConfig, kKeys, [&](std::size_t i, const Node& x) -> R<void> {
      if (i == 0) return assign(r.directory, optional_path(x));
      return assign(r.enabled, boolean(x));
    }));
    return r;
  }

  R<std::optional<MshOverrides>> msh_overrides(const Node& v) {
    if (is_null(v)) return std::optional<MshOverrides>();
    if (v.kind != NodeKind::kMapping) return fail(t::invalid_type(found(v), t::kMshOverrides), v);
    MshOverrides r;
    static constexpr std::array<std::string_view, 7> kKeys = {
        "sending_application", "sending_facility",     "receiving_application", "receiving_facility",
        "processing_id",       "regenerate_timestamp", "regenerate_control_id"};
    std::optional<std::string>* texts[] = {&r.sending_application, &r.sending_facility,
                                           &r.receiving_application, &r.receiving_facility, &r.processing_id};
    ZENDRA_TRY(walk(v, t::kMshOverrides, kKeys, [&](std::size_t i, const Node& x) -> R<void> {
      if (i < 5) return assign(*texts[i], optional_text(x));
      if (i == 5) return assign(r.regenerate_timestamp, boolean(x));
      return assign(r.regenerate_control_id, boolean(x));
    }));
    return std::optional<MshOverrides>(std::move(r));
  }

  R<WorkerConfig> workers(const Node& v) {
    WorkerConfig r;
    static constexpr std::array<std::string_view, 2> kKeys = {"count", "max_attempts"};
    ZENDRA_TRY(walk(v, t::kWorkerConfig, kKeys, [&](std::size_t i, const Node& x) -> R<void> {
      if (i == 0) return assign(r.count, unsigned_int<std::size_t>(x, t::kUsize));
      return assign(r.max_attempts, unsigned_int<std::uint32_t>(x, t::kU32));
    }));
    return r;
  }

  R<ApiConfig> api(const Node& v) {
    ApiConfig r;
    static constexpr std::array<std::string_view, 3> kKeys = {"port", "host", "enabled"};
    ZENDRA_TRY(walk(v, t::kApiConfig, kKeys, [&](std::size_t i, const Node& x) -> R<void> {
      if (i == 0) return assign(r.port, unsigned_int<std::uint16_t>(x, t::kU16));
      if (i == 1) return assign(r.host, text(x));
      return assign(r.enabled, boolean(x));
    }));
    return r;
  }

  R<LumoConfig> lumo(const Node& v) {
    LumoConfig r;
    static constexpr std::array<std::string_view, 2> kKeys = {"data_dir", "cache_size"};
    ZENDRA_TRY(walk(v, t::kLumoConfig, kKeys, [&](std::size_t i, const Node& x) -> R<void> {
      if (i == 0) return assign(r.data_dir, optional_path(x));
      return assign(r.cache_size, unsigned_int<std::size_t>(x, t::kUsize));
    }));
    return r;
  }

  R<std::vector<SinkConfig>> sinks(const Node& v) {
    std::vector<SinkConfig> list;
    if (v.is_empty_plain()) return list;
    if (v.kind != NodeKind::kSequence) return fail(t::invalid_type(found(v), t::kSequence), v);
    list.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      Step step(path_, "[" + std::to_string(i) + "]");
      ZENDRA_TRY_ASSIGN(SinkConfig sink, this->sink(*v.items[i]));
      list.push_back(std::move(sink));
    }
    return list;
  }

  // A sink element: a mapping with a "type" key anywhere in it, or a
  // sequence of the tag followed by the webhook's values by position. The
  // tag is decided before any of the webhook's values is looked at.
  R<SinkConfig> sink(const Node& v) {
    if (v.kind == NodeKind::kMapping) {
      const Node* tag = nullptr;
      std::vector<const std::pair<yaml::NodePtr, yaml::NodePtr>*> rest;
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
      return webhook_by_key(v, rest);
    }
    if (v.kind == NodeKind::kSequence) {
      if (v.items.empty()) return fail(t::missing_field("type"), v);
      ZENDRA_TRY(check_tag(*v.items[0]));
      const std::size_t count = v.items.size() - 1;
      if (count == 0) return fail(t::invalid_length(0, t::with_elements(t::kWebhook, 3)), v);
      SinkConfig::Webhook w;
      {
        Step step(path_, "url");
        ZENDRA_TRY_ASSIGN(w.url, webhook_url(*v.items[1]));
      }
      if (count >= 2) {
        Step step(path_, "secret");
        ZENDRA_TRY_ASSIGN(w.secret, webhook_secret(*v.items[2]));
      }
      if (count >= 3) {
        Step step(path_, "timeout");
        ZENDRA_TRY_ASSIGN(w.timeout, webhook_timeout(*v.items[3]));
      }
      if (count > 3) return fail(t::invalid_length(count, "3 elements in sequence"), v);
      return SinkConfig{std::move(w)};
    }
    return fail(t::invalid_type(found(v), t::kSinkConfig), v);
  }

  R<void> check_tag(const Node& tag) {
    if (!tag.is_scalar()) return fail(t::invalid_type(found(tag), t::kVariantIdentifier), tag);
    if (tag.text != t::kWebhookTag) return fail(t::unknown_variant(tag.text), tag);
    return common::ok<Fail>();
  }

  R<SinkConfig> webhook_by_key(const Node& element,
                               const std::vector<const std::pair<yaml::NodePtr, yaml::NodePtr>*>& entries) {
    SinkConfig::Webhook w;
    static constexpr std::array<std::string_view, 3> kKeys = {"url", "secret", "timeout"};
    std::uint32_t seen = 0;
    for (const auto* entry : entries) {
      const Node& key = *entry->first;
      if (!key.is_scalar()) return fail(t::invalid_type(found(key), t::kFieldIdentifier), key);
      std::size_t i = 0;
      while (i < kKeys.size() && kKeys[i] != key.text) ++i;
      if (i == kKeys.size()) continue;
      if (seen & (1u << i)) return fail(t::duplicate_field(kKeys[i]), key);
      seen |= 1u << i;
      Step step(path_, std::string(kKeys[i]));
      const Node& value = *entry->second;
      if (i == 0) {
        ZENDRA_TRY_ASSIGN(w.url, webhook_url(value));
      } else if (i == 1) {
        ZENDRA_TRY_ASSIGN(w.secret, webhook_secret(value));
      } else {
        ZENDRA_TRY_ASSIGN(w.timeout, webhook_timeout(value));
      }
    }
    if (!(seen & 1u)) return fail(t::missing_field("url"), element);
    return SinkConfig{std::move(w)};
  }

  // A sink's values are typed by their look, not by their key, because they
  // are collected before the variant is known: a plain 12345 is a number
  // even where a text belongs.
  R<std::string> webhook_url(const Node& v) {
    if (v.is_scalar() && yaml::resolve(v).type == Scalar::Type::kString) return v.text;
    return fail(t::invalid_type(found(v), t::kString), v);
  }

  R<std::optional<std::string>> webhook_secret(const Node& v) {
    if (v.is_scalar()) {
      const Scalar s = yaml::resolve(v);
      if (s.type == Scalar::Type::kNull) return std::optional<std::string>();
      if (s.type == Scalar::Type::kString) return std::optional<std::string>(v.text);
    }
    return fail(t::invalid_type(found(v), t::kString), v);
  }

  R<std::uint64_t> webhook_timeout(const Node& v) {
    if (v.is_scalar()) {
      const Scalar s = yaml::resolve(v);
      if (s.type == Scalar::Type::kInt) {
        if (s.overflow || (s.negative && s.magnitude != 0))
          return fail(t::invalid_value(found(v), t::kU64), v);
        return s.magnitude;
      }
    }
    return fail(t::invalid_type(found(v), t::kU64), v);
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
  if (f.mark)
    message += " at line " + std::to_string(f.mark->line) + " column " + std::to_string(f.mark->column);
  return common::unexpected(common::Error{std::move(message)});
}

}  // namespace zendra
