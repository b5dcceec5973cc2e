// The reader from a JSON value (nlohmann-json) to a Config.
//
// An object is read by key in the value's own order (ascending key bytes);
// an array is read by position in field order. The first problem ends the
// read, and its message is one of the fixed forms alone: the JSON form names
// neither a key path nor a position.
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "text.hpp"
#include "zendra/config.hpp"

namespace zendra {
namespace {

namespace t = config_text;
using nlohmann::json;

template <typename T>
using R = common::Result<T>;

common::Unexpected<common::Error> fail(std::string message) {
  return common::unexpected(common::Error{std::move(message)});
}

std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "null";
    case json::value_t::boolean:
      return t::found_bool(v.get<bool>());
    case json::value_t::number_unsigned:
      return t::found_integer(false, v.get<std::uint64_t>());
    case json::value_t::number_integer: {
      const std::int64_t n = v.get<std::int64_t>();
      const std::uint64_t magnitude =
          n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      return t::found_integer(n < 0, magnitude);
    }
    case json::value_t::number_float:
      return t::found_float(v.get<double>());
    case json::value_t::string:
      return t::found_string(v.get_ref<const std::string&>());
    case json::value_t::array:
      return std::string(t::kFoundSequence);
    case json::value_t::object:
      return std::string(t::kFoundMap);
    case json::value_t::binary:
      return "byte array";
  }
  return "null";
}

template <typename T, typename U>
R<void> assign(T& field, R<U> value) {
  if (!value) return common::unexpected(std::move(value).error());
  field = std::move(value).value();
  return common::ok();
}

// A number into an unsigned field. Unlike the YAML form, a negative integer
// is of the right kind but out of range.
template <typename T>
R<T> unsigned_int(const json& v, std::string_view kind) {
  // is_number_integer() holds for unsigned numbers too; only a signed one
  // can be negative.
  if (v.is_number_integer()) {
    if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return fail(t::invalid_value(found(v), kind));
    const std::uint64_t n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return fail(t::invalid_value(found(v), kind));
    return static_cast<T>(n);
  }
  return fail(t::invalid_type(found(v), kind));
}

R<bool> boolean(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(t::invalid_type(found(v), t::kBoolean));
}

R<std::string> text(json& v) {
  if (v.is_string()) return std::move(v.get_ref<std::string&>());
  return fail(t::invalid_type(found(v), t::kString));
}

R<std::optional<std::string>> optional_text(json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(std::move(v.get_ref<std::string&>()));
  return fail(t::invalid_type(found(v), t::kString));
}

R<std::optional<std::filesystem::path>> optional_path(json& v) {
  if (v.is_null()) return std::optional<std::filesystem::path>();
  if (v.is_string()) return std::optional<std::filesystem::path>(std::move(v.get_ref<std::string&>()));
  return fail(t::invalid_type(found(v), t::kPath));
}

// How one record is read: its description, its keys in field order, how
// many leading positions an array must hold, and how one field is read.
struct RecordShape {
  std::string_view description;
  std::span<const std::string_view> keys;
  std::size_t required_positions;
  // The message for an array too short, given the missing position.
  std::function<std::string(std::size_t)> too_short;
};

using FieldReader = std::function<R<void>(std::size_t, json&)>;

// Reads an object by key or an array by position; returns the set of keys
// seen (one bit per field index).
R<std::uint32_t> record(json& v, const RecordShape& shape, const FieldReader& read) {
  std::uint32_t seen = 0;
  if (v.is_object()) {
    for (auto& [key, value] : v.items()) {
      std::size_t i = 0;
      while (i < shape.keys.size() && shape.keys[i] != key) ++i;
      if (i == shape.keys.size()) continue;
      if (seen & (1u << i)) return fail(t::duplicate_field(shape.keys[i]));
      seen |= 1u << i;
      ZENDRA_TRY(read(i, value));
    }
    return seen;
  }
  if (v.is_array()) {
    const std::size_t length = v.size();
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
      if (i >= length) {
        if (i < shape.required_positions) return fail(shape.too_short(i));
        continue;
      }
      seen |= 1u << i;
      ZENDRA_TRY(read(i, v[i]));
    }
    if (length > shape.keys.size()) return fail(t::invalid_length(length, "fewer elements in array"));
    return seen;
  }
  return fail(t::invalid_type(found(v), shape.description));
}

std::function<std::string(std::size_t)> too_short(std::string_view description, std::size_t fields) {
  return [description, fields](std::size_t n) {
    return t::invalid_length(n, t::with_elements(description, fields));
  };
}

R<TcpConfig> read_tcp(json& v) {
  static constexpr std::array<std::string_view, 4> kKeys = {"port", "enabled", "host", "frame_memory_budget"};
  TcpConfig r;
  // The positional form keeps its three places; the budget is named only.
  const std::size_t positions = v.is_array() ? v.size() : 0;
  ZENDRA_TRY(record(v, {t::kTcpConfig, kKeys, 0, too_short(t::kTcpConfig, 3)},
                    [&](std::size_t i, json& x) -> R<void> {
                      if (i == 0) return assign(r.port, unsigned_int<std::uint16_t>(x, t::kU16));
                      if (i == 1) return assign(r.enabled, boolean(x));
                      if (i == 3) return assign(r.frame_memory_budget, unsigned_int<std::size_t>(x, t::kUsize));
                      return assign(r.host, text(x));
                    }));
  if (positions > 3) return fail(t::invalid_length(positions, "fewer elements in array"));
  return r;
}

R<WatcherConfig> read_watcher(json& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"directory", "enabled"};
  WatcherConfig r;
  ZENDRA_TRY(record(v, {t::kWatcherConfig, kKeys, 1, too_short(t::kWatcherConfig, 2)},
                    [&](std::size_t i, json& x) -> R<void> {
                      if (i == 0) return assign(r.directory, optional_path(x));
                      return assign(r.enabled, boolean(x));
                    }));
  return r;
}

R<std::optional<MshOverrides>> read_msh_overrides(json& v) {
  if (v.is_null()) return std::optional<MshOverrides>();
  static constexpr std::array<std::string_view, 7> kKeys = {
      "sending_application", "sending_facility",     "receiving_application", "receiving_facility",
      "processing_id",       "regenerate_timestamp", "regenerate_control_id"};
  MshOverrides r;
  std::optional<std::string>* texts[] = {&r.sending_application, &r.sending_facility,
                                         &r.receiving_application, &r.receiving_facility, &r.processing_id};
  ZENDRA_TRY(record(v, {t::kMshOverrides, kKeys, 5, too_short(t::kMshOverrides, 7)},
                    [&](std::size_t i, json& x) -> R<void> {
                      if (i < 5) return assign(*texts[i], optional_text(x));
                      if (i == 5) return assign(r.regenerate_timestamp, boolean(x));
                      return assign(r.regenerate_control_id, boolean(x));
                    }));
  return std::optional<MshOverrides>(std::move(r));
}

R<WorkerConfig> read_workers(json& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"count", "max_attempts"};
  WorkerConfig r;
  ZENDRA_TRY(record(v, {t::kWorkerConfig, kKeys, 0, too_short(t::kWorkerConfig, 2)},
                    [&](std::size_t i, json& x) -> R<void> {
                      if (i == 0) return assign(r.count, unsigned_int<std::size_t>(x, t::kUsize));
                      return assign(r.max_attempts, unsigned_int<std::uint32_t>(x, t::kU32));
                    }));
  return r;
}

R<ApiConfig> read_api(json& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"port", "host", "enabled"};
  ApiConfig r;
  ZENDRA_TRY(record(v, {t::kApiConfig, kKeys, 0, too_short(t::kApiConfig, 3)},
                    [&](std::size_t i, json& x) -> R<void> {
                      if (i == 0) return assign(r.port, unsigned_int<std::uint16_t>(x, t::kU16));
                      if (i == 1) return assign(r.host, text(x));
                      return assign(r.enabled, boolean(x));
                    }));
  return r;
}

R<LumoConfig> read_lumo(json& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"data_dir", "cache_size"};
  LumoConfig r;
  ZENDRA_TRY(record(v, {t::kLumoConfig, kKeys, 1, too_short(t::kLumoConfig, 2)},
                    [&](std::size_t i, json& x) -> R<void> {
                      if (i == 0) return assign(r.data_dir, optional_path(x));
                      return assign(r.cache_size, unsigned_int<std::size_t>(x, t::kUsize));
                    }));
  return r;
}

R<void> webhook_field(SinkConfig::Webhook& w, std::size_t i, json& x) {
  if (i == 0) return assign(w.url, text(x));
  if (i == 1) return assign(w.secret, optional_text(x));
  return assign(w.timeout, unsigned_int<std::uint64_t>(x, t::kU64));
}

R<void> check_tag(const json& tag) {
  if (!tag.is_string()) return fail(t::invalid_type(found(tag), t::kVariantIdentifier));
  const std::string& text = tag.get_ref<const std::string&>();
  if (text != t::kWebhookTag) return fail(t::unknown_variant(text));
  return common::ok();
}

// A sink element. The tag is decided before any of the webhook's fields is
// looked at, so a wrong tag is reported even when the fields are wrong too.
R<SinkConfig> read_sink(json& v) {
  SinkConfig::Webhook w;
  if (v.is_object()) {
    static constexpr std::array<std::string_view, 3> kKeys = {"url", "secret", "timeout"};
    auto tag = v.find("type");
    if (tag == v.end()) return fail(t::missing_field("type"));
    ZENDRA_TRY(check_tag(*tag));
    std::uint32_t seen = 0;
    for (auto& [key, value] : v.items()) {
      std::size_t i = 0;
      while (i < kKeys.size() && kKeys[i] != key) ++i;
      if (i == kKeys.size()) continue;
      if (seen & (1u << i)) return fail(t::duplicate_field(kKeys[i]));
      seen |= 1u << i;
      ZENDRA_TRY(webhook_field(w, i, value));
    }
    if (!(seen & 1u)) return fail(t::missing_field("url"));
    return SinkConfig{std::move(w)};
  }
  if (v.is_array()) {
    if (v.empty()) return fail(t::missing_field("type"));
    ZENDRA_TRY(check_tag(v[0]));
    const std::size_t count = v.size() - 1;
    if (count == 0) return fail(t::invalid_length(0, t::with_elements(t::kWebhook, 3)));
    for (std::size_t i = 0; i < 3 && i < count; ++i) ZENDRA_TRY(webhook_field(w, i, v[i + 1]));
    if (count > 3) return fail(t::invalid_length(count, "3 elements in sequence"));
    return SinkConfig{std::move(w)};
  }
  return fail(t::invalid_type(found(v), t::kSinkConfig));
}

R<std::vector<SinkConfig>> read_sinks(json& v) {
  if (!v.is_array()) return fail(t::invalid_type(found(v), t::kSequence));
  std::vector<SinkConfig> list;
  list.reserve(v.size());
  for (json& element : v) {
    ZENDRA_TRY_ASSIGN(SinkConfig s, read_sink(element));
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace

common::Result<Config> Config::from_json_value(nlohmann::json value) {
  static constexpr std::array<std::string_view, 7> kKeys = {"tcp",     "watcher", "msh_overrides", "sinks",
                                                            "workers", "api",     "lumo"};
  Config c;
  // In an array the positions of tcp (0) and sinks (3) must stand; the
  // message names the first of them that is missing.
  RecordShape shape{t::kConfig, kKeys, 4, [](std::size_t n) {
                      return t::invalid_length(n < 1 ? 0 : 3, t::with_elements(t::kConfig, 7));
                    }};
  ZENDRA_TRY_ASSIGN(std::uint32_t seen, record(value, shape, [&](std::size_t i, json& x) -> R<void> {
                      switch (i) {
                        case 0:
                          return assign(c.tcp, read_tcp(x));
                        case 1:
                          return assign(c.watcher, read_watcher(x));
                        case 2:
                          return assign(c.msh_overrides, read_msh_overrides(x));
                        case 3:
                          return assign(c.sinks, read_sinks(x));
                        case 4:
                          return assign(c.workers, read_workers(x));
                        case 5:
                          return assign(c.api, read_api(x));
                        default:
                          return assign(c.lumo, read_lumo(x));
                      }
                    }));
  if (!(seen & 1u)) return fail(t::missing_field("tcp"));
  if (!(seen & 8u)) return fail(t::missing_field("sinks"));
  return c;
}

}  // namespace zendra
