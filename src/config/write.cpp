// Writing the default configuration file, in JSON or YAML, laid out for
// people: short lists of texts stay on one line.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>

#include "config/config.h"
#include "config/files.h"
#include "util/filepath.h"
#include "util/json.h"

namespace korvanth::config {
namespace {

using OJson = nlohmann::ordered_json;

// How "none" is shown: JSON writes null; YAML writes an empty list or map.
struct TreeStyle {
  bool yaml = false;
};

// JSON can tell an absent list (null) from an empty one ([]); in YAML both come out as [].
OJson NoneList(const TreeStyle& s) { return s.yaml ? OJson::array() : OJson(nullptr); }
OJson NoneMap(const TreeStyle& s) { return s.yaml ? OJson::object() : OJson(nullptr); }

// A map that is present but empty gives {} in both formats; only an absent one depends on the
// style.
OJson StringMapTree(const std::optional<StringMap>& m, const TreeStyle& s) {
  if (!m) return NoneMap(s);
  OJson out = OJson::object();
  for (const auto& [k, v] : *m) out[k] = v;
  return out;
}

OJson ListTree(const std::optional<std::vector<std::string>>& l, const TreeStyle& s) {
  if (!l) return NoneList(s);
  return OJson(*l);
}

// ordered_json keeps keys in the order they are added, so the order of these statements is the
// order in the file. Moving a line changes the written bytes, here and in the other tree
// functions.
OJson ModelTree(const ModelConfig& m) {
  OJson o = OJson::object();
  o["provider"] = m.provider;
  o["base_url"] = m.base_url;
  o["key"] = m.key;
  o["model"] = m.model;
  o["max_tokens"] = m.max_tokens;
  o["context_window"] = m.context_window;
  // An unset temperature is null in both formats, which keeps it apart from a temperature set to
  // 0.
  o["temperature"] = m.temperature ? OJson(*m.temperature) : OJson(nullptr);
  o["reasoning_effort"] = m.reasoning_effort;
  o["qpm"] = m.qpm;
  o["proxy"] = m.proxy;
  o["input"] = m.input;
  o["timeout_seconds"] = m.timeout_seconds;
  return o;
}

OJson WorkdirTree(const WorkdirConfig& w) {
  OJson ssh = OJson::object();
  ssh["host"] = w.ssh.host;
  ssh["port"] = w.ssh.port;
  ssh["connect_timeout_seconds"] = w.ssh.connect_timeout_seconds;
  ssh["insecure_skip_host_key"] = w.ssh.insecure_skip_host_key;
  ssh["pool_disabled"] = w.ssh.pool_disabled;
  ssh["pool_idle_timeout_seconds"] = w.ssh.pool_idle_timeout_seconds;
  ssh["pool_max_idle_per_identity"] = w.ssh.pool_max_idle_per_identity;
  ssh["pool_max_sessions_per_connection"] = w.ssh.pool_max_sessions_per_connection;
  OJson o = OJson::object();
  o["mode"] = w.mode;
  o["base"] = w.base;
  o["ssh"] = std::move(ssh);
  return o;
}

OJson EnvTypeTree(const EnvTypeConfig& e) {
  OJson o = OJson::object();
  o["bin"] = e.bin;
  o["module"] = e.module;
  o["module_init"] = e.module_init;
  return o;
}

// Builds the "hpc" section. The partition, queue and scheduler settings may each be absent and
// then follow the style; "schedulers" is the last key, which is why the function can return early
// when there are none.
OJson HPCTree(const HPCConfig& h, const TreeStyle& s) {
  OJson o = OJson::object();
  o["max_nodes"] = h.max_nodes;
  o["max_gpus"] = h.max_gpus;
  o["max_slots"] = h.max_slots;
  o["max_array_size"] = h.max_array_size;
  o["max_walltime_days"] = h.max_walltime_days;
  o["allowed_partitions"] = ListTree(h.allowed_partitions, s);
  o["allowed_queues"] = ListTree(h.allowed_queues, s);
  o["status_poll_interval"] = h.status_poll_interval;
  o["quota_fail_closed"] = h.quota_fail_closed;
  o["default_scheduler"] = h.default_scheduler;
  if (!h.schedulers) {
    o["schedulers"] = NoneMap(s);
    return o;
  }
  OJson scheds = OJson::object();
  for (const auto& [type, e] : *h.schedulers) {
    OJson entry = OJson::object();
    entry["bin_path"] = e.bin_path;
    entry["command_timeout"] = e.command_timeout;
    entry["query_timeout"] = e.query_timeout;
    // Three states are kept: true, false, and null for not set.
    entry["preflight"] = e.preflight ? OJson(*e.preflight) : OJson(nullptr);
    entry["env"] = StringMapTree(e.env, s);
    entry["defaults"] = StringMapTree(e.defaults, s);
    scheds[type] = std::move(entry);
  }
  o["schedulers"] = std::move(scheds);
  return o;
}

// Builds the whole configuration as one tree, which LayoutJSON or EmitYAML then writes. Both
// formats thus share keys and order and differ only in how an absent list or map is shown.
OJson ConfigTree(const Config& c, const TreeStyle& s) {
  OJson o = OJson::object();
  o["model"] = ModelTree(c.model);
  if (c.models) {
    OJson models = OJson::array();
    for (const auto& m : *c.models) models.push_back(ModelTree(m));
    o["models"] = std::move(models);
  } else {
    o["models"] = NoneList(s);
  }
  o["data_dir"] = c.data_dir;
  // The one key that is left out when empty, instead of being written as an empty text.
  if (!c.workdir_base.empty()) o["workdir_base"] = c.workdir_base;
  o["workdir"] = WorkdirTree(c.workdir);
  o["max_concurrent_tasks"] = c.max_concurrent_tasks;
  o["max_tasks_per_user"] = c.max_tasks_per_user;
  o["send_queue_size"] = c.send_queue_size;
  o["workspace"] = c.workspace;
  // A braced list of pairs that each start with a text becomes an object. The outer braces matter
  // for a single pair as well: without them the result would be an array of two items.
  o["memory"] = OJson{{"enabled", c.memory.enabled}, {"days", c.memory.days}};
  o["session"] = OJson{{"default_agent", c.session.default_agent}};
  o["log"] = OJson{{"enabled", c.log.enabled}};
  // An absent sandbox is null in YAML too, since it does not go through NoneMap.
  o["sandbox"] = c.sandbox ? sandbox::EncodeConfig(*c.sandbox) : OJson(nullptr);
  o["pipelines"] =
      OJson{{"paths", OJson(c.pipelines.paths)}, {"default_timeout", c.pipelines.default_timeout}};
  o["projects"] = OJson{{"path", c.projects.path}};
  OJson download = OJson::object();
  download["proxy"] = c.tools.download.proxy;
  download["max_file_size"] = c.tools.download.max_file_size;
  download["timeout"] = c.tools.download.timeout;
  download["insecure_skip_verify"] = c.tools.download.insecure_skip_verify;
  OJson tools = OJson::object();
  tools["download"] = std::move(download);
  tools["exec"] = OJson{{"envs", StringMapTree(c.tools.exec.envs, s)}};
  o["tools"] = std::move(tools);
  OJson env = OJson::object();
  env["apptainer"] = EnvTypeTree(c.env.apptainer);
  env["singularity"] = EnvTypeTree(c.env.singularity);
  env["conda"] = EnvTypeTree(c.env.conda);
  o["env"] = std::move(env);
  o["hpc"] = HPCTree(c.hpc, s);
  OJson rel = OJson::object();
  rel["preflight_sandbox_enabled"] = c.reliability.preflight_sandbox_enabled;
  rel["preflight_timeout"] = c.reliability.preflight_timeout;
  o["reliability"] = std::move(rel);
  if (c.state_checks) {
    OJson checks = OJson::object();
    for (const auto& [name, sc] : *c.state_checks) {
      OJson e = OJson::object();
      e["type"] = sc.type;
      e["path"] = sc.path;
      e["env"] = sc.env;
      checks[name] = std::move(e);
    }
    o["state_checks"] = std::move(checks);
  } else {
    o["state_checks"] = NoneMap(s);
  }
  if (c.shared_datasets) {
    OJson list = OJson::array();
    for (const auto& d : *c.shared_datasets) {
      OJson e = OJson::object();
      e["id"] = d.id;
      e["kind"] = d.kind;
      e["root"] = d.root;
      e["read_only"] = d.read_only;
      list.push_back(std::move(e));
    }
    o["shared_datasets"] = std::move(list);
  } else {
    o["shared_datasets"] = NoneList(s);
  }
  o["worker"] = OJson{{"single_user_mode", c.worker.single_user_mode}};
  return o;
}

// Null is not counted as scalar, so a list that holds one is laid out over several lines in JSON.
bool IsScalar(const OJson& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

// Appends `v` to `out`, where `depth` is the nesting level of `v` itself. The caller has already
// indented the place where `v` starts, so this indents only the children and the closing bracket.
// For a list at depth 1, items get 4 spaces and the bracket 2; an object among those items is at
// depth 2 and its keys get 6.
void LayoutJSON(std::string& out, const OJson& v, int depth) {
  std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  std::string close_pad(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The comma goes before every entry but the first, because JSON allows none after the last.
      if (!first) out += ",\n";
      first = false;
      // Keys pass through the encoder too, as names taken from maps may hold characters that need
      // escaping.
      out += pad + EncodeJSON(OJson(it.key())) + ": ";
      LayoutJSON(out, it.value(), depth + 1);
    }
    out += "\n" + close_pad + "}";
    return;
  }
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    // A list of plain values stays on one line as ["a","b"], with no space after the comma; one
    // object or list among the items puts each item on its own line.
    bool all_scalar = std::all_of(v.begin(), v.end(), IsScalar);
    if (all_scalar) {
      out += "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ",";
        out += EncodeJSON(v[i]);
      }
      out += "]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ",\n";
      out += pad;
      LayoutJSON(out, v[i], depth + 1);
    }
    out += "\n" + close_pad + "]";
    return;
  }
  out += EncodeJSON(v);
}

// A text the YAML reader would take for a null, a boolean or a number must be
// quoted to come back as text.
bool NeedsQuotes(const std::string& s) {
  // A plain empty value would read back as null. This check must also come first: the number tests
  // below look for the end of the text, which an empty one reaches at once.
  if (s.empty()) return true;
  static const char* kWords[] = {"~",     "null",  "Null", "NULL", "true", "True", "TRUE", "false",
                                 "False", "FALSE", "yes",  "Yes",  "YES",  "no",   "No",   "NO",
                                 "on",    "On",    "ON",   "off",  "Off",  "OFF"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  char* end = nullptr;
  // The text counts as a number only if strtod consumes all of it. "007" and "1e5" are quoted;
  // "1.2.3" stops at the second dot and stays plain.
  std::strtod(s.c_str(), &end);
  if (*end == '\0') return true;
  std::strtoll(s.c_str(), &end, 0);
  return *end == '\0';
}

// Writes one value to the emitter, calling itself for the children. The emitter keeps track of the
// nesting, so no depth is passed.
void EmitYAML(YAML::Emitter& out, const OJson& v) {
  if (v.is_object()) {
    if (v.empty()) {
      out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      return;
    }
    out << YAML::BeginMap;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out << YAML::Key << it.key() << YAML::Value;
      EmitYAML(out, it.value());
    }
    out << YAML::EndMap;
    return;
  }
  if (v.is_array()) {
    bool flow = v.empty() || std::all_of(v.begin(), v.end(), IsScalar);
    // Flow holds only for the sequence that starts next, so nested and later ones decide for
    // themselves.
    if (flow) out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const auto& item : v) EmitYAML(out, item);
    out << YAML::EndSeq;
    return;
  }
  if (v.is_null()) {
    out << YAML::Null;
  } else if (v.is_boolean()) {
    // Booleans and numbers go out as plain text and skip NeedsQuotes, so they read back as what
    // they are. The text "true" takes the last branch instead and is quoted.
    out << (v.get<bool>() ? "true" : "false");
  } else if (v.is_number()) {
    out << EncodeJSON(v);
  } else {
    // Only texts are left at this point; get_ref would throw for another type.
    const std::string& s = v.get_ref<const std::string&>();
    if (NeedsQuotes(s)) out << YAML::DoubleQuoted;
    out << s;
  }
}

}  // namespace

// LayoutJSON ends at the closing brace, so the final newline is added here.
Result<std::string> MarshalConfigJSON(const Config& config) {
  std::string out;
  LayoutJSON(out, ConfigTree(config, TreeStyle{.yaml = false}), 0);
  out += "\n";
  return out;
}

Result<std::string> MarshalConfigYAML(const Config& config) {
  YAML::Emitter out;
  out.SetIndent(2);
  // Writes null as the word "null" and not as "~".
  out.SetNullFormat(YAML::LowerNull);
  EmitYAML(out, ConfigTree(config, TreeStyle{.yaml = true}));
  // The emitter does not throw on misuse but remembers its first error, so one check after the
  // whole tree is enough.
  if (!out.good()) return Fail(Errorf("yaml: {}", out.GetLastError()));
  std::string text = out.c_str();
  if (!text.ends_with("\n")) text += "\n";
  return text;
}

// Returns true when the file was written, false when something was already at the path, and an
// error otherwise. The text is made before the directories, so a failure to build it leaves
// nothing on disk.
Result<bool> WriteDefaultConfig(std::string_view path, std::string_view scheduler) {
  // This saves work in the usual case; the exclusive write below is what decides when two
  // processes start at once.
  if (files::Exists(path)) return false;
  Config c = DefaultConfigWithScheduler(scheduler);
  // Only the exact ending ".json" selects JSON; any other name gets YAML.
  KV_ASSIGN_OR_RETURN(std::string text,
                      path.ends_with(".json") ? MarshalConfigJSON(c) : MarshalConfigYAML(c));
  // The file comes to hold an API key: private from the first byte on.
  KV_RETURN_IF_ERROR(files::MkdirAll(filepath::Dir(path), 0700));
  auto written = files::WriteFile(path, text, 0600, /*exclusive=*/true);
  if (!written) {
    if (written.error().Is(kErrExist)) return false;  // someone was quicker
    return Fail(written.error());
  }
  return true;
}

}  // namespace korvanth::config
