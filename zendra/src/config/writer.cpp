// The two writers: Config::to_json_value and Config::to_yaml.
//
// Both walk the tree by its rows in schema.hpp and write every key, absent
// values as null, except a key read by name only that holds its default.
// Neither validates. The one way to fail is a text or path that is not
// valid UTF-8, which neither JSON nor YAML can carry; such a write fails
// whole and gives nothing back.
//
// YAML is written with libyaml's emitter; we choose each text's style so that
// it reads back through read_config_yaml as the very same text (see
// scalar_style), and leave the layout to libyaml.
#include <yaml.h>

#include <nlohmann/json.hpp>

#include "schema.hpp"
#include "text.hpp"
#include "yaml_tree.hpp"
#include "zendra/config.hpp"

namespace zendra {
namespace {

namespace t = config_text;
namespace schema = config_schema;
using nlohmann::json;

common::Unexpected<common::Error> fail(std::string_view message) {
  return common::unexpected(common::Error{std::string(message)});
}

// Every text and path of the tree, checked before anything is written. A
// bad path is reported before a bad text, wherever each stands.
struct Utf8Check {
  bool bad_path = false;
  bool bad_text = false;

  template <schema::Record Rec>
  void operator()(const Rec& r) {
    schema::for_each_field<Rec>([&](const auto& row) { (*this)(r.*row.member); });
  }
  template <schema::Record Rec>
  void operator()(const std::optional<Rec>& r) {
    if (r) (*this)(*r);
  }
  void operator()(const std::vector<SinkConfig>& sinks) {
    for (const SinkConfig& sink : sinks) (*this)(std::get<SinkConfig::Webhook>(sink.kind));
  }
  void operator()(const std::string& text) { bad_text = bad_text || !t::is_valid_utf8(text); }
  void operator()(const std::optional<std::string>& text) {
    if (text) (*this)(*text);
  }
  void operator()(const std::optional<std::filesystem::path>& path) {
    bad_path = bad_path || (path && !t::is_valid_utf8(path->native()));
  }
  // Numbers and flags are always written.
  template <typename T>
  requires std::is_arithmetic_v<T>
  void operator()(T) {}
};

common::Result<void> check_utf8(const Config& c) {
  Utf8Check check;
  check(c);
  if (check.bad_path) return fail(t::kInvalidUtf8Path);
  if (check.bad_text) return fail(t::kInvalidUtf8Text);
  return common::ok();
}

// ---- JSON ----

// nlohmann::json keeps object keys in a sorted map, so every object lists
// its keys in ascending byte order whatever order they are added in.
template <schema::Record Rec>
json to_json(const Rec& r);

json to_json(const std::vector<SinkConfig>& sinks) {
  using Webhook = SinkConfig::Webhook;
  json out = json::array();
  for (const SinkConfig& sink : sinks) {
    json element = to_json(std::get<Webhook>(sink.kind));
    element["type"] = schema::Schema<Webhook>::kTag;
    out.push_back(std::move(element));
  }
  return out;
}
template <schema::Record Rec>
json to_json(const std::optional<Rec>& r) {
  return r ? to_json(*r) : json(nullptr);
}
json to_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json to_json(const std::optional<std::filesystem::path>& v) { return v ? json(v->native()) : json(nullptr); }
template <typename T>
requires(std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) json to_json(const T& v) { return json(v); }

template <schema::Record Rec>
json to_json(const Rec& r) {
  json out = json::object();
  schema::for_each_field<Rec>([&](const auto& row) {
    if (!schema::holds_default(row, r)) out[row.key] = to_json(r.*row.member);
  });
  return out;
}

// ---- YAML ----

// Characters that no plain or single-quoted scalar may carry as they are:
// C0 and C1 controls (tab, CR and LF among them), DEL, the byte-order mark,
// the Unicode line and paragraph separators, and the two non-characters at
// the end of the basic plane. libyaml would fold or normalise some of them
// (NEL and CR become LF when read back), so texts holding them are written
// double-quoted, where all of them are escaped.
bool special_besides_lf(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
    if (c == 0xe2 && s.substr(i, 3) >= "\xe2\x80\xa8" && s.substr(i, 3) <= "\xe2\x80\xa9") return true;
    if (c == 0xef &&
        (s.substr(i, 3) == "\xef\xbb\xbf" || s.substr(i, 3) == "\xef\xbf\xbe" || s.substr(i, 3) == "\xef\xbf\xbf")) {
      return true;
    }
  }
  return false;
}

// A literal block represents a text exactly only when the text has no edge
// blanks and ends with at most one line break; anything else (CR, tabs,
// trailing breaks, leading or trailing spaces) goes double-quoted.
bool literal_represents(std::string_view s) {
  if (s.find('\n') == std::string_view::npos || special_besides_lf(s)) return false;
  if (s.front() == ' ' || s.front() == '\n') return false;
  std::string_view body = s;
  if (body.back() == '\n') body.remove_suffix(1);
  return !body.empty() && body.back() != '\n' && body.back() != ' ';
}

yaml_scalar_style_t scalar_style(std::string_view s) {
  // A text that would read back as a null, a boolean or a number must be
  // quoted; the reader takes 0123, +5 and 0x1F for numbers too.
  if (yaml::resolve_plain(s).type != yaml::Scalar::Type::kString) return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  if (literal_represents(s)) return YAML_LITERAL_SCALAR_STYLE;
  if (s.find('\n') != std::string_view::npos || special_besides_lf(s)) return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  // libyaml writes the rest plain where YAML allows it, quoted where not.
  return YAML_ANY_SCALAR_STYLE;
}

class YamlWriter {
 public:
  YamlWriter() {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output(&emitter_, &YamlWriter::append, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);  // never fold lines
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  }
  ~YamlWriter() { yaml_emitter_delete(&emitter_); }
  YamlWriter(const YamlWriter&) = delete;
  YamlWriter& operator=(const YamlWriter&) = delete;

  void stream_start() {
    if (emit([](yaml_event_t* e) { return yaml_stream_start_event_initialize(e, YAML_UTF8_ENCODING); })) {
      emit([](yaml_event_t* e) { return yaml_document_start_event_initialize(e, nullptr, nullptr, nullptr, 1); });
    }
  }
  void stream_end() {
    emit([](yaml_event_t* e) { return yaml_document_end_event_initialize(e, 1); });
    emit([](yaml_event_t* e) { return yaml_stream_end_event_initialize(e); });
    if (ok_ && !yaml_emitter_flush(&emitter_)) ok_ = false;
  }
  void map_start() {
    emit([](yaml_event_t* e) {
      return yaml_mapping_start_event_initialize(e, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    });
  }
  void map_end() {
    emit([](yaml_event_t* e) { return yaml_mapping_end_event_initialize(e); });
  }
  void seq_start() {
    emit([](yaml_event_t* e) {
      return yaml_sequence_start_event_initialize(e, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
    });
  }
  void seq_end() {
    emit([](yaml_event_t* e) { return yaml_sequence_end_event_initialize(e); });
  }

  void key(std::string_view name) { scalar(name, YAML_PLAIN_SCALAR_STYLE); }
  void null() { scalar("null", YAML_PLAIN_SCALAR_STYLE); }
  void text(std::string_view s) { scalar(s, scalar_style(s)); }

  // A record as a block mapping, keys in field order.
  template <schema::Record Rec>
  void value(const Rec& r) {
    map_start();
    fields(r);
    map_end();
  }
  template <schema::Record Rec>
  void value(const std::optional<Rec>& r) {
    r ? value(*r) : null();
  }
  void value(const std::vector<SinkConfig>& sinks) {
    using Webhook = SinkConfig::Webhook;
    seq_start();
    for (const SinkConfig& sink : sinks) {
      map_start();
      key("type"), text(schema::Schema<Webhook>::kTag);
      fields(std::get<Webhook>(sink.kind));
      map_end();
    }
    seq_end();
  }
  void value(const std::string& s) { text(s); }
  void value(const std::optional<std::string>& s) { s ? text(*s) : null(); }
  void value(const std::optional<std::filesystem::path>& p) { p ? text(p->native()) : null(); }
  void value(bool v) { scalar(v ? "true" : "false", YAML_PLAIN_SCALAR_STYLE); }
  template <typename T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) void value(T v) {
    scalar(std::to_string(v), YAML_PLAIN_SCALAR_STYLE);
  }

  common::Result<std::string> finish() {
    if (!ok_) {
      return fail(std::string("YAML writer failed: ") + (emitter_.problem ? emitter_.problem : "unknown problem"));
    }
    return std::move(out_);
  }

 private:
  template <schema::Record Rec>
  void fields(const Rec& r) {
    schema::for_each_field<Rec>([&](const auto& row) {
      if (schema::holds_default(row, r)) return;
      key(row.key);
      value(r.*row.member);
    });
  }

  static int append(void* data, unsigned char* buffer, std::size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  void scalar(std::string_view s, yaml_scalar_style_t style) {
    emit([&](yaml_event_t* e) {
      return yaml_scalar_event_initialize(e, nullptr, nullptr,
                                          reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data())),
                                          static_cast<int>(s.size()), 1, 1, style);
    });
  }

  // The emitter takes over each event, also when it fails.
  template <typename Init>
  bool emit(Init init) {
    if (!ok_) return false;
    yaml_event_t event;
    if (!init(&event) || !yaml_emitter_emit(&emitter_, &event)) ok_ = false;
    return ok_;
  }

  yaml_emitter_t emitter_;
  std::string out_;
  bool ok_ = true;
};

}  // namespace

common::Result<json> Config::to_json_value() const {
  ZENDRA_TRY(check_utf8(*this));
  return to_json(*this);
}

common::Result<std::string> Config::to_yaml() const {
  ZENDRA_TRY(check_utf8(*this));
  YamlWriter w;
  w.stream_start();
  w.value(*this);
  w.stream_end();
  return w.finish();
}

}  // namespace zendra
