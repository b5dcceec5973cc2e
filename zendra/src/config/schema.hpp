// The field table of the configuration: for every record of the tree, its
// description in messages and, in field order, each field's key, the member
// that holds it, the kind of value named in messages and whether it may be
// left out. Both readers and both writers walk these tables, so a new
// setting is one row here plus its default in zendra/config.hpp.
//
// The order of the rows is the order in which the writers emit the keys and
// the order of positions when a JSON reader meets a record given as an
// array; it must not change. Defaults stay in the records' own member
// initialisers, and validation (whose order of rules is part of its
// behaviour) stays in Config::validate.
//
// Everything here is constant and pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "text.hpp"
#include "zendra/config.hpp"

namespace zendra::config_schema {

// Whether a field may be left out of a document.
enum class Need : std::uint8_t {
  // A missing key or position keeps the default.
  kOptional,
  // May be left out of a record given by key, but not of one given by
  // position (an array or sequence that ends before it is too short).
  kPositional,
  // Must be given, by key or by position: "missing field `tcp`".
  kRequired,
  // Read by key only (a record given by position never holds it, which
  // keeps older positional documents valid) and written only when it
  // differs from the default, so older files round-trip unchanged.
  kNamedOnly,
};

template <typename Record, typename T>
struct Field {
  using RecordType = Record;
  using ValueType = T;

  std::string_view key;
  T Record::*member;
  // What the value should have been, as messages name it ("a boolean",
  // "an unsigned 16-bit integer", "struct TcpConfig", ...).
  std::string_view kind;
  Need need = Need::kOptional;
};

// Specialised below for every record of the tree.
template <typename Record>
struct Schema;

// The kind a value type is named by in messages when the row does not say;
// the 64-bit types need the row to choose between the machine-word and the
// 64-bit kind, since std::size_t and std::uint64_t are one type here.
template <typename T>
constexpr std::string_view kind_of() {
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    return config_text::kU16;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return config_text::kU32;
  } else if constexpr (std::is_same_v<T, bool>) {
    return config_text::kBoolean;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    return config_text::kString;
  } else if constexpr (std::is_same_v<T, std::optional<std::filesystem::path>>) {
    return config_text::kPath;
  } else if constexpr (std::is_same_v<T, std::vector<SinkConfig>>) {
    return config_text::kSequence;
  } else if constexpr (requires { Schema<T>::kDescription; }) {
    return Schema<T>::kDescription;
  } else {
    static_assert(
        requires { Schema<typename T::value_type>::kDescription; },
        "a 64-bit field names its kind: config_text::kUsize or config_text::kU64");
    return Schema<typename T::value_type>::kDescription;
  }
}

template <typename Record, typename T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member, Need need = Need::kOptional) {
  return {key, member, kind_of<T>(), need};
}

template <typename Record, typename T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member, std::string_view kind,
                                 Need need = Need::kOptional) {
  return {key, member, kind, need};
}

template <>
struct Schema<TcpConfig> {
  static constexpr std::string_view kDescription = config_text::kTcpConfig;
  static constexpr auto kFields = std::make_tuple(
      field("port", &TcpConfig::port), field("enabled", &TcpConfig::enabled), field("host", &TcpConfig::host),
      field("frame_memory_budget", &TcpConfig::frame_memory_budget, config_text::kUsize, Need::kNamedOnly));
};

template <>
struct Schema<WatcherConfig> {
  static constexpr std::string_view kDescription = config_text::kWatcherConfig;
  static constexpr auto kFields = std::make_tuple(field("directory", &WatcherConfig::directory, Need::kPositional),
                                                  field("enabled", &WatcherConfig::enabled));
};

template <>
struct Schema<MshOverrides> {
  static constexpr std::string_view kDescription = config_text::kMshOverrides;
  static constexpr auto kFields =
      std::make_tuple(field("sending_application", &MshOverrides::sending_application, Need::kPositional),
                      field("sending_facility", &MshOverrides::sending_facility, Need::kPositional),
                      field("receiving_application", &MshOverrides::receiving_application, Need::kPositional),
                      field("receiving_facility", &MshOverrides::receiving_facility, Need::kPositional),
                      field("processing_id", &MshOverrides::processing_id, Need::kPositional),
                      field("regenerate_timestamp", &MshOverrides::regenerate_timestamp),
                      field("regenerate_control_id", &MshOverrides::regenerate_control_id));
};

// The one sink variant. In a document it is a record whose key "type" (or,
// in a sequence, whose first element) is kTag; its own fields follow.
template <>
struct Schema<SinkConfig::Webhook> {
  static constexpr std::string_view kDescription = config_text::kWebhook;
  static constexpr std::string_view kTag = config_text::kWebhookTag;
  // In YAML a sink's values are typed by their look rather than by their
  // key, because they are collected before the variant is known: a plain
  // 12345 is a number even where a text belongs.
  static constexpr bool kTypedByLook = true;
  static constexpr auto kFields = std::make_tuple(field("url", &SinkConfig::Webhook::url, Need::kRequired),
                                                  field("secret", &SinkConfig::Webhook::secret),
                                                  field("timeout", &SinkConfig::Webhook::timeout, config_text::kU64));
};

template <>
struct Schema<WorkerConfig> {
  static constexpr std::string_view kDescription = config_text::kWorkerConfig;
  static constexpr auto kFields = std::make_tuple(field("count", &WorkerConfig::count, config_text::kUsize),
                                                  field("max_attempts", &WorkerConfig::max_attempts));
};

template <>
struct Schema<ApiConfig> {
  static constexpr std::string_view kDescription = config_text::kApiConfig;
  static constexpr auto kFields = std::make_tuple(field("port", &ApiConfig::port), field("host", &ApiConfig::host),
                                                  field("enabled", &ApiConfig::enabled));
};

template <>
struct Schema<LumoConfig> {
  static constexpr std::string_view kDescription = config_text::kLumoConfig;
  static constexpr auto kFields = std::make_tuple(field("data_dir", &LumoConfig::data_dir, Need::kPositional),
                                                  field("cache_size", &LumoConfig::cache_size, config_text::kUsize));
};

template <>
struct Schema<Config> {
  static constexpr std::string_view kDescription = config_text::kConfig;
  static constexpr auto kFields =
      std::make_tuple(field("tcp", &Config::tcp, Need::kRequired), field("watcher", &Config::watcher),
                      field("msh_overrides", &Config::msh_overrides), field("sinks", &Config::sinks, Need::kRequired),
                      field("workers", &Config::workers), field("api", &Config::api), field("lumo", &Config::lumo));
};

// ---- Walking a record's rows ----

template <typename T>
concept Record = requires {
  Schema<T>::kFields;
};

template <Record R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_const_t<decltype(Schema<R>::kFields)>>;

template <Record R>
constexpr bool typed_by_look() {
  if constexpr (requires { Schema<R>::kTypedByLook; }) {
    return Schema<R>::kTypedByLook;
  } else {
    return false;
  }
}

// The keys in field order, for matching a key to its row by index.
template <Record R>
constexpr std::array<std::string_view, kFieldCount<R>> keys() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, kFieldCount<R>>{f.key...}; },
                    Schema<R>::kFields);
}

// How many places a record given by position has: every row but the ones
// read by key only.
template <Record R>
constexpr std::size_t positional_count() {
  return std::apply([](const auto&... f) { return (std::size_t{0} + ... + (f.need != Need::kNamedOnly ? 1 : 0)); },
                    Schema<R>::kFields);
}

template <Record R>
constexpr Need need_of(std::size_t index) {
  return std::apply(
      [index](const auto&... f) {
        std::array<Need, kFieldCount<R>> needs{f.need...};
        return needs[index];
      },
      Schema<R>::kFields);
}

// Calls `fn(row)` for every row in field order.
template <Record R, typename Fn>
constexpr void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Schema<R>::kFields);
}

// Calls `fn(row)` for the row at `index` and returns what it returns; `Ret`
// must be default-constructible (the value for an index out of range, which
// callers never pass).
template <Record R, typename Ret, typename Fn>
Ret with_field(std::size_t index, Fn&& fn) {
  Ret result{};
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((i++ == index ? (void)(result = fn(f)) : void()), ...); }, Schema<R>::kFields);
  return result;
}

// Whether a field read by key only holds its default, and so is not written.
template <typename F>
bool holds_default(const F& row, const typename F::RecordType& record) {
  if (row.need != Need::kNamedOnly) return false;
  return record.*row.member == typename F::RecordType{}.*row.member;
}

}  // namespace zendra::config_schema
