// The two writers: Config::to_json_value and Config::to_yaml.
//
// Both walk the tree in field order and write every key, absent values as
// null. Neither validates. The one way to fail is a text or path that is not
// valid UTF-8, which neither JSON nor YAML can carry; such a write fails
// whole and gives nothing back.
//
// YAML is written with libyaml's emitter; we choose each text's style so that
// it reads back through read_config_yaml as the very same text (see
// scalar_style), and leave the layout to libyaml.
#include <yaml.h>

#include <nlohmann/json.hpp>

#include "text.hpp"
#include "yaml_tree.hpp"
#include "zendra/config.hpp"

namespace zendra {
namespace {

namespace t = config_text;
using nlohmann::json;

common::Unexpected<common::Error> fail(std::string_view message) {
  return common::unexpected(common::Error{std::string(message)});
}

// Every text and path of the tree, checked before anything is written.
common::Result<void> check_utf8(const Config& c) {
  const std::optional<std::filesystem::path>* paths[] = {&c.watcher.directory, &c.lumo.data_dir};
  for (const auto* p : paths) {
    if (*p && !t::is_valid_utf8((*p)->native())) return fail(t::kInvalidUtf8Path);
  }
  std::vector<const std::string*> texts = {&c.tcp.host, &c.api.host};
  if (c.msh_overrides) {
    for (const auto* o : {&c.msh_overrides->sending_application, &c.msh_overrides->sending_facility,
                          &c.msh_overrides->receiving_application, &c.msh_overrides->receiving_facility,
                          &c.msh_overrides->processing_id}) {
      if (*o) texts.push_back(&**o);
    }
  }
  for (const SinkConfig& s : c.sinks) {
    const SinkConfig::Webhook& w = std::get<SinkConfig::Webhook>(s.kind);
    texts.push_back(&w.url);
    if (w.secret) texts.push_back(&*w.secret);
  }
  for (const std::string* text : texts) {
    if (!t::is_valid_utf8(*text)) return fail(t::kInvalidUtf8Text);
  }
  return common::ok();
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json optional_json(const std::optional<std::filesystem::path>& v) {
  return v ? json(v->native()) : json(nullptr);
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
    if (c == 0xef && (s.substr(i, 3) == "\xef\xbb\xbf" || s.substr(i, 3) == "\xef\xbf\xbe" ||
                      s.substr(i, 3) == "\xef\xbf\xbf")) {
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
      emit([](yaml_event_t* e) {
        return yaml_document_start_event_initialize(e, nullptr, nullptr, nullptr, 1);
      });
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
  void boolean(bool v) { scalar(v ? "true" : "false", YAML_PLAIN_SCALAR_STYLE); }
  void number(std::uint64_t v) { scalar(std::to_string(v), YAML_PLAIN_SCALAR_STYLE); }
  void text(std::string_view s) { scalar(s, scalar_style(s)); }
  void optional_text(const std::optional<std::string>& s) { s ? text(*s) : null(); }
  void optional_path(const std::optional<std::filesystem::path>& p) { p ? text(p->native()) : null(); }

  common::Result<std::string> finish() {
    if (!ok_) {
      return fail(std::string("YAML writer failed: ") +
                  (emitter_.problem ? emitter_.problem : "unknown problem"));
    }
    return std::move(out_);
  }

 private:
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
  // nlohmann::json keeps object keys in a sorted map, so every object lists
  // its keys in ascending byte order whatever order they are added in.
  json sinks_json = json::array();
  for (const SinkConfig& s : sinks) {
    const SinkConfig::Webhook& w = std::get<SinkConfig::Webhook>(s.kind);
    sinks_json.push_back({{"type", t::kWebhookTag},
                          {"url", w.url},
                          {"secret", optional_json(w.secret)},
                          {"timeout", w.timeout}});
  }
  json msh = nullptr;
  if (msh_overrides) {
    const MshOverrides& m = *msh_overrides;
    msh = {{"sending_application", optional_json(m.sending_application)},
           {"sending_facility", optional_json(m.sending_facility)},
           {"receiving_application", optional_json(m.receiving_application)},
           {"receiving_facility", optional_json(m.receiving_facility)},
           {"processing_id", optional_json(m.processing_id)},
           {"regenerate_timestamp", m.regenerate_timestamp},
           {"regenerate_control_id", m.regenerate_control_id}};
  }
  json out = json::object();
  out["tcp"] = {{"port", tcp.port}, {"enabled", tcp.enabled}, {"host", tcp.host}};
  if (tcp.frame_memory_budget != kDefaultFrameMemoryBudget) out["tcp"]["frame_memory_budget"] = tcp.frame_memory_budget;
  out["watcher"] = {{"directory", optional_json(watcher.directory)}, {"enabled", watcher.enabled}};
  out["msh_overrides"] = std::move(msh);
  out["sinks"] = std::move(sinks_json);
  out["workers"] = {{"count", workers.count}, {"max_attempts", workers.max_attempts}};
  out["api"] = {{"port", api.port}, {"host", api.host}, {"enabled", api.enabled}};
  out["lumo"] = {{"data_dir", optional_json(lumo.data_dir)}, {"cache_size", lumo.cache_size}};
  return out;
}

common::Result<std::string> Config::to_yaml() const {
  ZENDRA_TRY(check_utf8(*this));
  YamlWriter w;
  w.stream_start();
  w.map_start();

  w.key("tcp");
  w.map_start();
  w.key("port"), w.number(tcp.port);
  w.key("enabled"), w.boolean(tcp.enabled);
  w.key("host"), w.text(tcp.host);
  if (tcp.frame_memory_budget != kDefaultFrameMemoryBudget) {
    w.key("frame_memory_budget"), w.number(tcp.frame_memory_budget);
  }
  w.map_end();

  w.key("watcher");
  w.map_start();
  w.key("directory"), w.optional_path(watcher.directory);
  w.key("enabled"), w.boolean(watcher.enabled);
  w.map_end();

  w.key("msh_overrides");
  if (msh_overrides) {
    const MshOverrides& m = *msh_overrides;
    w.map_start();
    w.key("sending_application"), w.optional_text(m.sending_application);
    w.key("sending_facility"), w.optional_text(m.sending_facility);
    w.key("receiving_application"), w.optional_text(m.receiving_application);
    w.key("receiving_facility"), w.optional_text(m.receiving_facility);
    w.key("processing_id"), w.optional_text(m.processing_id);
    w.key("regenerate_timestamp"), w.boolean(m.regenerate_timestamp);
    w.key("regenerate_control_id"), w.boolean(m.regenerate_control_id);
    w.map_end();
  } else {
    w.null();
  }

  w.key("sinks");
  w.seq_start();
  for (const SinkConfig& s : sinks) {
    const SinkConfig::Webhook& hook = std::get<SinkConfig::Webhook>(s.kind);
    w.map_start();
    w.key("type"), w.text(t::kWebhookTag);
    w.key("url"), w.text(hook.url);
    w.key("secret"), w.optional_text(hook.secret);
    w.key("timeout"), w.number(hook.timeout);
    w.map_end();
  }
  w.seq_end();

  w.key("workers");
  w.map_start();
  w.key("count"), w.number(workers.count);
  w.key("max_attempts"), w.number(workers.max_attempts);
  w.map_end();

  w.key("api");
  w.map_start();
  w.key("port"), w.number(api.port);
  w.key("host"), w.text(api.host);
  w.key("enabled"), w.boolean(api.enabled);
  w.map_end();

  w.key("lumo");
  w.map_start();
  w.key("data_dir"), w.optional_path(lumo.data_dir);
  w.key("cache_size"), w.number(lumo.cache_size);
  w.map_end();

  w.map_end();
  w.stream_end();
  return w.finish();
}

}  // namespace zendra
