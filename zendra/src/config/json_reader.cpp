// The reader from a JSON value (nlohmann-json) to a Config.
//
// Each record is read by its rows in schema.hpp: an object by key in the
// value's own order (ascending key bytes), an array by position in field
// order. The first problem ends the read, and its message is one of the
// fixed forms alone: the JSON form names neither a key path nor a position.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "schema.hpp"
#include "text.hpp"
#include "zendra/config.hpp"

namespace zendra {
namespace {

namespace t = config_text;
namespace schema = config_schema;
using nlohmann::json;

template <typename T>
using R = common::Result<T>;

common::Unexpected<common::Error> fail(std::string message) {
  return common::unexpected(common::Error{std::move(message)});
}

std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return "null";
    case json::value_t::boolean: return t::found_bool(v.get<bool>());
    case json::value_t::number_unsigned: return t::found_integer(false, v.get<std::uint64_t>());
    case json::value_t::number_integer: {
      const std::int64_t n = v.get<std::int64_t>();
      const std::uint64_t magnitude =
          n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      return t::found_integer(n < 0, magnitude);
    }
    case json::value_t::number_float: return t::found_float(v.get<double>());
    case json::value_t::string: return t::found_string(v.get_ref<const std::string&>());
    case json::value_t::array: return std::string(t::kFoundSequence);
    case json::value_t::object: return std::string(t::kFoundMap);
    case json::value_t::binary: return "byte array";
  }
  return "null";
}

template <schema::Record Rec>
R<void> record(json& v, Rec& r);
R<void> value(json& v, std::vector<SinkConfig>& out, std::string_view kind);

// ---- Values, by the member's type ----

template <schema::Record Rec>
R<void> value(json& v, Rec& out, std::string_view) {
  return record(v, out);
}

template <schema::Record Rec>
R<void> value(json& v, std::optional<Rec>& out, std::string_view) {
  if (v.is_null()) {
    out.reset();
    return common::ok();
  }
  Rec r;
  ZENDRA_TRY(record(v, r));
  out = std::move(r);
  return common::ok();
}

R<void> value(json& v, std::string& out, std::string_view kind) {
  if (!v.is_string()) return fail(t::invalid_type(found(v), kind));
  out = std::move(v.get_ref<std::string&>());
  return common::ok();
}

R<void> value(json& v, std::optional<std::string>& out, std::string_view kind) {
  if (v.is_null()) {
    out.reset();
    return common::ok();
  }
  return value(v, out.emplace(), kind);
}

R<void> value(json& v, std::optional<std::filesystem::path>& out, std::string_view kind) {
  if (v.is_null()) {
    out.reset();
    return common::ok();
  }
  if (!v.is_string()) return fail(t::invalid_type(found(v), kind));
  out = std::filesystem::path(std::move(v.get_ref<std::string&>()));
  return common::ok();
}

R<void> value(json& v, bool& out, std::string_view kind) {
  if (!v.is_boolean()) return fail(t::invalid_type(found(v), kind));
  out = v.get<bool>();
  return common::ok();
}

// A number into an unsigned field. Unlike the YAML form, a negative integer
// is of the right kind but out of range.
template <typename T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) R<void> value(json& v, T& out, std::string_view kind) {
  // is_number_integer() holds for unsigned numbers too; only a signed one
  // can be negative.
  if (!v.is_number_integer()) return fail(t::invalid_type(found(v), kind));
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return fail(t::invalid_value(found(v), kind));
  const std::uint64_t n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return fail(t::invalid_value(found(v), kind));
  out = static_cast<T>(n);
  return common::ok();
}

template <typename F>
R<void> read_field(const F& row, typename F::RecordType& into, json& v) {
  return value(v, into.*row.member, row.kind);
}

// ---- Records ----

// The first row that must be given and was not seen.
template <schema::Record Rec>
R<void> check_required(std::uint32_t seen) {
  R<void> missing;
  std::size_t i = 0;
  schema::for_each_field<Rec>([&](const auto& row) {
    if (missing && row.need == schema::Need::kRequired && !(seen & (1u << i)))
      missing = fail(t::missing_field(row.key));
    ++i;
  });
  return missing;
}

// The known keys of an object, each read into its field. Returns the set of
// keys seen, one bit per row.
template <schema::Record Rec>
R<std::uint32_t> fields_by_key(json& object, Rec& r) {
  static constexpr auto kKeys = schema::keys<Rec>();
  std::uint32_t seen = 0;
  for (auto& item : object.items()) {
    const std::string& key = item.key();
    json& v = item.value();
    std::size_t i = 0;
    while (i < kKeys.size() && kKeys[i] != key) ++i;
    if (i == kKeys.size()) continue;
    if (seen & (1u << i)) return fail(t::duplicate_field(kKeys[i]));
    seen |= 1u << i;
    ZENDRA_TRY((schema::with_field<Rec, R<void>>(i, [&](const auto& row) { return read_field(row, r, v); })));
  }
  return seen;
}

// The leading elements of an array, each read into the field of its
// position, from element `first` on. An array that ends before a field
// that must be given by position is too short: `too_short(position)`.
template <schema::Record Rec, typename TooShort>
R<void> fields_by_position(json& array, std::size_t first, Rec& r, TooShort too_short) {
  const std::size_t length = array.size() - first;
  R<void> read;
  std::size_t i = 0;
  schema::for_each_field<Rec>([&](const auto& row) {
    if (read && i < length) {
      read = read_field(row, r, array[first + i]);
    } else if (read && (row.need == schema::Need::kRequired || row.need == schema::Need::kPositional)) {
      read = fail(too_short(i));
    }
    ++i;
  });
  return read;
}

template <schema::Record Rec>
R<void> record(json& v, Rec& r) {
  using Schema = schema::Schema<Rec>;
  constexpr std::size_t kPlaces = schema::positional_count<Rec>();
  if (v.is_object()) {
    ZENDRA_TRY_ASSIGN(std::uint32_t seen, fields_by_key(v, r));
    return check_required<Rec>(seen);
  }
  if (!v.is_array()) return fail(t::invalid_type(found(v), Schema::kDescription));
  ZENDRA_TRY(fields_by_position(
      v, 0, r, [](std::size_t n) { return t::invalid_length(n, t::with_elements(Schema::kDescription, kPlaces)); }));
  if (v.size() > kPlaces) return fail(t::invalid_length(v.size(), "fewer elements in array"));
  return common::ok();
}

// ---- Sinks ----

R<void> check_tag(const json& tag) {
  if (!tag.is_string()) return fail(t::invalid_type(found(tag), t::kVariantIdentifier));
  const std::string& text = tag.get_ref<const std::string&>();
  if (text != schema::Schema<SinkConfig::Webhook>::kTag) return fail(t::unknown_variant(text));
  return common::ok();
}

// A sink element. The tag is decided before any of the webhook's fields is
// looked at, so a wrong tag is reported even when the fields are wrong too.
R<SinkConfig> read_sink(json& v) {
  using Webhook = SinkConfig::Webhook;
  Webhook w;
  if (v.is_object()) {
    auto tag = v.find("type");
    if (tag == v.end()) return fail(t::missing_field("type"));
    ZENDRA_TRY(check_tag(*tag));
    ZENDRA_TRY_ASSIGN(std::uint32_t seen, fields_by_key(v, w));
    ZENDRA_TRY(check_required<Webhook>(seen));
    return SinkConfig{std::move(w)};
  }
  if (v.is_array()) {
    if (v.empty()) return fail(t::missing_field("type"));
    ZENDRA_TRY(check_tag(v[0]));
    constexpr std::size_t kPlaces = schema::positional_count<Webhook>();
    ZENDRA_TRY(fields_by_position(v, 1, w, [](std::size_t n) {
      return t::invalid_length(n, t::with_elements(schema::Schema<Webhook>::kDescription, kPlaces));
    }));
    const std::size_t count = v.size() - 1;
    if (count > kPlaces) return fail(t::invalid_length(count, std::to_string(kPlaces) + " elements in sequence"));
    return SinkConfig{std::move(w)};
  }
  return fail(t::invalid_type(found(v), t::kSinkConfig));
}

R<void> value(json& v, std::vector<SinkConfig>& out, std::string_view kind) {
  if (!v.is_array()) return fail(t::invalid_type(found(v), kind));
  out.clear();
  out.reserve(v.size());
  for (json& element : v) {
    ZENDRA_TRY_ASSIGN(SinkConfig sink, read_sink(element));
    out.push_back(std::move(sink));
  }
  return common::ok();
}

}  // namespace

common::Result<Config> Config::from_json_value(nlohmann::json value) {
  Config c;
  ZENDRA_TRY(record(value, c));
  return c;
}

}  // namespace zendra
