// Reading the configuration file over the defaults.
//
// JSON and YAML go through one decoder written against two small node
// adapters, so both formats merge the same way: a key present replaces the
// default, an object merges key by key, a list replaces the whole list, a map
// adds entries, null empties lists, maps and optional sections and leaves
// scalars alone. JSON keys match case-insensitively (as the JSON reader does
// everywhere); YAML keys match exactly.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "config/config.h"
#include "config/files.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::config {
namespace {

// ---- JSON adapter ----

struct JsonNode {
  // Borrowed from the parsed document, which must outlive the node and stay unchanged: the
  // recorded addresses serve as the identity of each value.
  const nlohmann::json* v;
  // The nodes the decoder asked for (none recorded when null).
  std::unordered_set<const nlohmann::json*>* taken = nullptr;

  // Member, Items and Entries hand out nodes through here, so recording happens in one place and
  // the set travels down with the node. A value reached some other way would be reported as an
  // unknown key.
  JsonNode Child(const nlohmann::json* c) const {
    if (taken != nullptr) taken->insert(c);
    return JsonNode{c, taken};
  }

  bool IsNull() const { return v->is_null(); }
  bool IsMap() const { return v->is_object(); }
  bool IsList() const { return v->is_array(); }
  std::optional<JsonNode> Member(std::string_view key) const {
    const nlohmann::json* m = FindKeyFold(*v, key);
    if (m == nullptr) return std::nullopt;
    return Child(m);
  }
  std::vector<JsonNode> Items() const {
    std::vector<JsonNode> out;
    for (const auto& item : *v) out.push_back(Child(&item));
    return out;
  }
  // Every entry is marked as taken, since the keys of a free-form map are the user's own names and
  // cannot be unknown settings.
  std::vector<std::pair<std::string, JsonNode>> Entries() const {
    std::vector<std::pair<std::string, JsonNode>> out;
    for (auto it = v->begin(); it != v->end(); ++it) out.emplace_back(it.key(), Child(&*it));
    return out;
  }
  std::string Kind() const {
    switch (v->type()) {
      case nlohmann::json::value_t::string:
        return "string";
      case nlohmann::json::value_t::boolean:
        return "bool";
      case nlohmann::json::value_t::array:
        return "array";
      case nlohmann::json::value_t::object:
        return "object";
      default:
        return "number";
    }
  }
  Status Mismatch(std::string_view field, std::string_view type) const {
    return Fail(Errorf("json: cannot unmarshal {} into field {} of type {}", Kind(), field, type));
  }
  Status Read(std::string_view field, std::string& out) const {
    if (!v->is_string()) return Mismatch(field, "string");
    out = v->get<std::string>();
    return {};
  }
  Status Read(std::string_view field, bool& out) const {
    if (!v->is_boolean()) return Mismatch(field, "bool");
    out = v->get<bool>();
    return {};
  }
  Status Read(std::string_view field, int64_t& out) const {
    // ReadField works on a member of an object, so the bare value is wrapped under a throwaway key
    // to reuse its integer rules.
    nlohmann::json holder = nlohmann::json::object({{"v", *v}});
    if (!ReadField(holder, "v", out)) {
      return Fail(Errorf("json: cannot unmarshal {} into field {} of type int64", Kind(), field));
    }
    return {};
  }
  Status Read(std::string_view field, double& out) const {
    // Integers pass too, so a temperature written as 1 is read as 1.0.
    if (!v->is_number()) return Mismatch(field, "float64");
    out = v->get<double>();
    return {};
  }
  // The sandbox section is decoded by its own decoder, which reads JSON.
  nlohmann::json AsJSON() const { return *v; }
  // A section handed whole to another decoder: its keys are checked apart.
  void TakeAll() const {
    if (taken == nullptr) return;
    taken->insert(v);
    // Goes through the whole subtree, because the later search for unread keys looks at each level
    // separately.
    if (v->is_structured()) {
      for (const auto& item : *v) JsonNode{&item, taken}.TakeAll();
    }
  }
};

// ---- YAML adapter ----

struct YamlNode {
  // A YAML::Node is a handle to shared data, so copying it is cheap and the copy still refers to
  // the same node.
  YAML::Node n;
  // The nodes the decoder asked for (none recorded when null).
  std::vector<YAML::Node>* taken = nullptr;

  YamlNode Child(const YAML::Node& c) const {
    // Handles have no stable address to put in a set, so they are kept in a list and compared by
    // identity later.
    if (taken != nullptr) taken->push_back(c);
    return YamlNode{c, taken};
  }

  bool IsNull() const { return n.IsNull(); }
  bool IsMap() const { return n.IsMap(); }
  bool IsList() const { return n.IsSequence(); }
  std::optional<YamlNode> Member(std::string_view key) const {
    // Compares the scalar text exactly and uses the first pair that matches; keys that are not
    // scalars are passed over.
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (it->first.IsScalar() && it->first.Scalar() == key) return Child(it->second);
    }
    return std::nullopt;
  }
  std::vector<YamlNode> Items() const {
    std::vector<YamlNode> out;
    for (auto it = n.begin(); it != n.end(); ++it) out.push_back(Child(*it));
    return out;
  }
  std::vector<std::pair<std::string, YamlNode>> Entries() const {
    std::vector<std::pair<std::string, YamlNode>> out;
    for (auto it = n.begin(); it != n.end(); ++it) {
      out.emplace_back(it->first.IsScalar() ? it->first.Scalar() : "", Child(it->second));
    }
    return out;
  }
  // yaml-cpp counts lines from 0, people from 1.
  int Line() const { return n.Mark().line + 1; }
  // yaml-cpp gives an untagged plain scalar the tag "?"; a quoted one carries another tag. So
  // port: 22 can be read as a number, while port: "22" cannot.
  bool Plain() const { return n.Tag() == "?"; }
  Status Mismatch(std::string_view type) const {
    std::string what = n.IsScalar()     ? "!!str `" + n.Scalar() + "`"
                       : n.IsMap()      ? std::string("!!map")
                       : n.IsSequence() ? std::string("!!seq")
                                        : std::string("!!null");
    return Fail(Errorf("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into {}", Line(),
                       what, type));
  }
  Status Read(std::string_view, std::string& out) const {
    // Any scalar will do, plain or quoted: key: 123 gives the text "123", where the JSON adapter
    // refuses a number for a text setting.
    if (!n.IsScalar()) return Mismatch("string");
    out = n.Scalar();
    return {};
  }
  Status Read(std::string_view, bool& out) const {
    if (n.IsScalar() && Plain()) {
      const std::string& s = n.Scalar();
      // The comma expression stores the value and then returns success. Words such as yes or on
      // are not among the accepted spellings and end in the mismatch below.
      if (s == "true" || s == "True" || s == "TRUE") return out = true, Status{};
      if (s == "false" || s == "False" || s == "FALSE") return out = false, Status{};
    }
    return Mismatch("bool");
  }
  Status Read(std::string_view, int64_t& out) const {
    if (n.IsScalar() && Plain()) {
      const std::string& s = n.Scalar();
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it, so an older value would make a good
      // number fail.
      errno = 0;
      // Base 0 follows C's notation: 0x10 is 16 and 010 is 8.
      long long v = std::strtoll(s.c_str(), &end, 0);
      // The whole text must be used up: for "5m" the end pointer stops at the m, so it is refused.
      if (!s.empty() && errno == 0 && *end == '\0') return out = v, Status{};
    }
    return Mismatch("int64");
  }
  Status Read(std::string_view, double& out) const {
    if (n.IsScalar() && Plain()) {
      const std::string& s = n.Scalar();
      char* end = nullptr;
      double v = std::strtod(s.c_str(), &end);
      if (!s.empty() && *end == '\0') return out = v, Status{};
    }
    return Mismatch("float64");
  }
  nlohmann::json AsJSON() const { return ToJSON(n); }
  void TakeAll() const {
    if (taken == nullptr) return;
    taken->push_back(n);
    if (n.IsMap()) {
      for (auto it = n.begin(); it != n.end(); ++it) YamlNode{it->second, taken}.TakeAll();
    } else if (n.IsSequence()) {
      for (auto it = n.begin(); it != n.end(); ++it) YamlNode{*it, taken}.TakeAll();
    }
  }

  // Plain scalars take the type they read as; quoted ones stay text.
  static nlohmann::json ToJSON(const YAML::Node& node) {
    if (node.IsMap()) {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = node.begin(); it != node.end(); ++it) {
        out[it->first.Scalar()] = ToJSON(it->second);
      }
      return out;
    }
    if (node.IsSequence()) {
      nlohmann::json out = nlohmann::json::array();
      for (auto it = node.begin(); it != node.end(); ++it) out.push_back(ToJSON(*it));
      return out;
    }
    // A null scalar stays null, so the section's decoder can tell it from empty text.
    if (!node.IsScalar()) return nullptr;
    const std::string& s = node.Scalar();
    // The order of the attempts matters. An integer would also pass as a double, so 5 must be
    // tried as int64 first; 1.5 stops at the point and falls through to double; 30s fails all
    // three and stays text.
    if (node.Tag() == "?") {
      // The probe has no record list, since converting a value is not the same as a setting asking
      // for it.
      YamlNode probe{node};
      bool b = false;
      int64_t i = 0;
      double d = 0;
      if (probe.Read("", b)) return b;
      if (probe.Read("", i)) return i;
      if (probe.Read("", d)) return d;
    }
    return s;
  }
};

// ---- the decoder, over either adapter ----

template <class N>
Status ExpectMap(const N& node, std::string_view field) {
  if (node.IsMap()) return {};
  // The adapters' Mismatch functions take different arguments, so only the branch that fits N may
  // be compiled.
  if constexpr (std::is_same_v<N, JsonNode>) {
    return node.Mismatch(field, "object");
  } else {
    return node.Mismatch("object " + std::string(field));
  }
}

template <class N>
Status ExpectList(const N& node, std::string_view field) {
  if (node.IsList()) return {};
  if constexpr (std::is_same_v<N, JsonNode>) {
    return node.Mismatch(field, "array");
  } else {
    return node.Mismatch("list " + std::string(field));
  }
}

// The workhorse for plain settings: an absent or null member leaves `out` with its default, and a
// value of the wrong type is an error that also leaves it untouched.
template <class N, class T>
Status Scalar(const N& parent, std::string_view key, T& out) {
  auto m = parent.Member(key);
  if (!m || m->IsNull()) return {};
  return m->Read(key, out);
}

// Member `key` of `parent` as an optional value: absent leaves `out`, null
// clears it.
template <class N, class T>
Status OptionalScalar(const N& parent, std::string_view key, std::optional<T>& out) {
  auto m = parent.Member(key);
  if (!m) return {};
  if (m->IsNull()) {
    out.reset();
    return {};
  }
  // Read into a local first, so that a failed read leaves the former optional value in place.
  T value{};
  KV_RETURN_IF_ERROR(m->Read(key, value));
  out = value;
  return {};
}

template <class N>
Status StringList(const N& parent, std::string_view key, std::vector<std::string>& out) {
  auto m = parent.Member(key);
  if (!m) return {};
  if (m->IsNull()) {
    out.clear();
    return {};
  }
  KV_RETURN_IF_ERROR(ExpectList(*m, key));
  // The new list is built aside and moved in at the end, so one bad item does not leave half a
  // list behind.
  std::vector<std::string> list;
  for (const N& item : m->Items()) {
    std::string s;
    KV_RETURN_IF_ERROR(item.Read(key, s));
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// Null and an empty list differ here: null leaves no list at all, while [] leaves a list that is
// present and empty.
template <class N>
Status OptStringList(const N& parent, std::string_view key,
                     std::optional<std::vector<std::string>>& out) {
  auto m = parent.Member(key);
  if (!m) return {};
  if (m->IsNull()) {
    out.reset();
    return {};
  }
  std::vector<std::string> list;
  // Looks the member up a second time inside StringList; the local list starts empty, so nothing
  // of an earlier value is mixed in.
  KV_RETURN_IF_ERROR(StringList(parent, key, list));
  out = std::move(list);
  return {};
}

template <class N>
Status OptStringMap(const N& parent, std::string_view key, std::optional<StringMap>& out) {
  auto m = parent.Member(key);
  if (!m) return {};
  if (m->IsNull()) {
    out.reset();
    return {};
  }
  KV_RETURN_IF_ERROR(ExpectMap(*m, key));
  // Existing entries are kept, so the file adds names to the defaults or overrides them one by
  // one.
  if (!out) out.emplace();
  for (auto& [k, v] : m->Entries()) {
    std::string s;
    // A null value stores empty text under its name; it does not remove the entry.
    if (!v.IsNull()) KV_RETURN_IF_ERROR(v.Read(k, s));
    (*out)[k] = std::move(s);
  }
  return {};
}

// Decodes member `key` of `parent` as an object with `fn` over `out`;
// absent or null leaves it.
template <class N, class T, class F>
Status Object(const N& parent, std::string_view key, T& out, F fn) {
  // `fn` gets the object that already holds the defaults, which is what makes nested sections
  // merge key by key at any depth.
  auto m = parent.Member(key);
  if (!m || m->IsNull()) return {};
  KV_RETURN_IF_ERROR(ExpectMap(*m, key));
  return fn(*m, out);
}

// Serves both the `model` section, where `m` starts as the default model, and the entries of
// `models`, where it starts from zero values. A field missing in the file therefore means
// something different in each.
template <class N>
Status DecodeModel(const N& n, ModelConfig& m) {
  KV_RETURN_IF_ERROR(Scalar(n, "provider", m.provider));
  KV_RETURN_IF_ERROR(Scalar(n, "base_url", m.base_url));
  KV_RETURN_IF_ERROR(Scalar(n, "key", m.key));
  KV_RETURN_IF_ERROR(Scalar(n, "model", m.model));
  KV_RETURN_IF_ERROR(Scalar(n, "max_tokens", m.max_tokens));
  KV_RETURN_IF_ERROR(Scalar(n, "context_window", m.context_window));
  KV_RETURN_IF_ERROR(OptionalScalar(n, "temperature", m.temperature));
  KV_RETURN_IF_ERROR(Scalar(n, "reasoning_effort", m.reasoning_effort));
  KV_RETURN_IF_ERROR(Scalar(n, "qpm", m.qpm));
  KV_RETURN_IF_ERROR(Scalar(n, "proxy", m.proxy));
  KV_RETURN_IF_ERROR(Scalar(n, "input", m.input));
  return Scalar(n, "timeout_seconds", m.timeout_seconds);
}

// Stores what is written and judges nothing: port -3 passes here and is dealt with when Load
// validates.
template <class N>
Status DecodeWorkdir(const N& n, WorkdirConfig& w) {
  KV_RETURN_IF_ERROR(Scalar(n, "mode", w.mode));
  KV_RETURN_IF_ERROR(Scalar(n, "base", w.base));
  return Object(n, "ssh", w.ssh, [](const N& s, SSHConfig& ssh) -> Status {
    KV_RETURN_IF_ERROR(Scalar(s, "host", ssh.host));
    KV_RETURN_IF_ERROR(Scalar(s, "port", ssh.port));
    KV_RETURN_IF_ERROR(Scalar(s, "connect_timeout_seconds", ssh.connect_timeout_seconds));
    KV_RETURN_IF_ERROR(Scalar(s, "insecure_skip_host_key", ssh.insecure_skip_host_key));
    KV_RETURN_IF_ERROR(Scalar(s, "pool_disabled", ssh.pool_disabled));
    KV_RETURN_IF_ERROR(Scalar(s, "pool_idle_timeout_seconds", ssh.pool_idle_timeout_seconds));
    KV_RETURN_IF_ERROR(Scalar(s, "pool_max_idle_per_identity", ssh.pool_max_idle_per_identity));
    return Scalar(s, "pool_max_sessions_per_connection", ssh.pool_max_sessions_per_connection);
  });
}

template <class N>
Status DecodeEnvType(const N& n, EnvTypeConfig& e) {
  KV_RETURN_IF_ERROR(Scalar(n, "bin", e.bin));
  KV_RETURN_IF_ERROR(Scalar(n, "module", e.module));
  return Scalar(n, "module_init", e.module_init);
}

template <class N>
Status DecodeScheduler(const N& n, SchedulerConfig& s) {
  KV_RETURN_IF_ERROR(Scalar(n, "bin_path", s.bin_path));
  KV_RETURN_IF_ERROR(Scalar(n, "command_timeout", s.command_timeout));
  KV_RETURN_IF_ERROR(Scalar(n, "query_timeout", s.query_timeout));
  // Three outcomes are kept apart: absent leaves the former value, null clears it to unset, and
  // true or false sets it.
  if (auto p = n.Member("preflight")) {
    if (p->IsNull()) {
      s.preflight.reset();
    } else {
      bool b = false;
      KV_RETURN_IF_ERROR(p->Read("preflight", b));
      s.preflight = b;
    }
  }
  KV_RETURN_IF_ERROR(OptStringMap(n, "env", s.env));
  return OptStringMap(n, "defaults", s.defaults);
}

template <class N>
Status DecodeHPC(const N& n, HPCConfig& h) {
  KV_RETURN_IF_ERROR(Scalar(n, "max_nodes", h.max_nodes));
  KV_RETURN_IF_ERROR(Scalar(n, "max_gpus", h.max_gpus));
  KV_RETURN_IF_ERROR(Scalar(n, "max_slots", h.max_slots));
  KV_RETURN_IF_ERROR(Scalar(n, "max_array_size", h.max_array_size));
  KV_RETURN_IF_ERROR(Scalar(n, "max_walltime_days", h.max_walltime_days));
  KV_RETURN_IF_ERROR(OptStringList(n, "allowed_partitions", h.allowed_partitions));
  KV_RETURN_IF_ERROR(OptStringList(n, "allowed_queues", h.allowed_queues));
  KV_RETURN_IF_ERROR(Scalar(n, "status_poll_interval", h.status_poll_interval));
  KV_RETURN_IF_ERROR(Scalar(n, "quota_fail_closed", h.quota_fail_closed));
  KV_RETURN_IF_ERROR(Scalar(n, "default_scheduler", h.default_scheduler));
  auto m = n.Member("schedulers");
  if (!m) return {};
  if (m->IsNull()) {
    h.schedulers.reset();
    return {};
  }
  KV_RETURN_IF_ERROR(ExpectMap(*m, "schedulers"));
  if (!h.schedulers) h.schedulers.emplace();
  for (auto& [type, entry] : m->Entries()) {
    // A map element decodes from zero values, not from an earlier entry.
    SchedulerConfig s;
    // A null entry still registers the scheduler name, with zero values for its settings.
    if (!entry.IsNull()) {
      KV_RETURN_IF_ERROR(ExpectMap(entry, type));
      KV_RETURN_IF_ERROR(DecodeScheduler(entry, s));
    }
    (*h.schedulers)[type] = std::move(s);
  }
  return {};
}

// Unlike the other sections, this one is converted to JSON whole and decoded elsewhere, over
// whatever sandbox settings `c` already holds.
template <class N>
Status DecodeSandbox(const N& root, Config& c) {
  auto m = root.Member("sandbox");
  if (!m) return {};
  if (m->IsNull()) {
    c.sandbox.reset();
    return {};
  }
  // The decoder needs an object to write into, and an earlier null may have removed it.
  if (!c.sandbox) c.sandbox.emplace();
  // The other decoder works on a copy, so its reads are not recorded. Without this mark, each key
  // in the section would be reported as unread.
  m->TakeAll();
  return sandbox::DecodeConfig(m->AsJSON(), *c.sandbox);
}

// Three top-level collections with two merge rules: `models` and `shared_datasets` are lists and
// replace the former ones whole, while `state_checks` is a map and adds to what is there.
template <class N>
Status DecodeLists(const N& root, Config& c) {
  if (auto m = root.Member("models")) {
    if (m->IsNull()) {
      c.models.reset();
    } else {
      KV_RETURN_IF_ERROR(ExpectList(*m, "models"));
      std::vector<ModelConfig> models;
      for (const N& item : m->Items()) {
        ModelConfig entry;  // entries start from zero values
        if (!item.IsNull()) {
          KV_RETURN_IF_ERROR(ExpectMap(item, "models"));
          KV_RETURN_IF_ERROR(DecodeModel(item, entry));
        }
        // A null item is kept as an empty entry, so positions here stay equal to positions in the
        // file. MissingModelKeyHint relies on that when it names models[i] and reads the same
        // index again.
        models.push_back(std::move(entry));
      }
      c.models = std::move(models);
    }
  }
  if (auto m = root.Member("state_checks")) {
    if (m->IsNull()) {
      c.state_checks.reset();
    } else {
      KV_RETURN_IF_ERROR(ExpectMap(*m, "state_checks"));
      if (!c.state_checks) c.state_checks.emplace();
      for (auto& [name, entry] : m->Entries()) {
        // Each check starts from zero values, so a name that already exists is replaced as a whole
        // and its old fields are not merged.
        StateCheckConfig s;
        if (!entry.IsNull()) {
          KV_RETURN_IF_ERROR(ExpectMap(entry, name));
          KV_RETURN_IF_ERROR(Scalar(entry, "type", s.type));
          KV_RETURN_IF_ERROR(Scalar(entry, "path", s.path));
          KV_RETURN_IF_ERROR(Scalar(entry, "env", s.env));
        }
        (*c.state_checks)[name] = std::move(s);
      }
    }
  }
  if (auto m = root.Member("shared_datasets")) {
    if (m->IsNull()) {
      c.shared_datasets.reset();
    } else {
      KV_RETURN_IF_ERROR(ExpectList(*m, "shared_datasets"));
      std::vector<SharedDatasetConfig> list;
      for (const N& item : m->Items()) {
        SharedDatasetConfig d;
        if (!item.IsNull()) {
          KV_RETURN_IF_ERROR(ExpectMap(item, "shared_datasets"));
          KV_RETURN_IF_ERROR(Scalar(item, "id", d.id));
          KV_RETURN_IF_ERROR(Scalar(item, "kind", d.kind));
          KV_RETURN_IF_ERROR(Scalar(item, "root", d.root));
          KV_RETURN_IF_ERROR(Scalar(item, "read_only", d.read_only));
        }
        list.push_back(std::move(d));
      }
      c.shared_datasets = std::move(list);
    }
  }
  return {};
}

// Walks the sections in turn and stops at the first error, with the sections before it already
// written into `c`. After a failure the configuration is a mix and has to be thrown away, as Load
// does.
template <class N>
Status DecodeConfig(const N& root, Config& c) {
  // An empty YAML document, or the JSON text null, changes nothing.
  if (root.IsNull()) return {};
  KV_RETURN_IF_ERROR(ExpectMap(root, "config"));
  KV_RETURN_IF_ERROR(Object(root, "model", c.model, DecodeModel<N>));
  KV_RETURN_IF_ERROR(DecodeLists(root, c));
  KV_RETURN_IF_ERROR(Scalar(root, "data_dir", c.data_dir));
  KV_RETURN_IF_ERROR(Scalar(root, "workdir_base", c.workdir_base));
  KV_RETURN_IF_ERROR(Object(root, "workdir", c.workdir, DecodeWorkdir<N>));
  KV_RETURN_IF_ERROR(Scalar(root, "max_concurrent_tasks", c.max_concurrent_tasks));
  KV_RETURN_IF_ERROR(Scalar(root, "max_tasks_per_user", c.max_tasks_per_user));
  KV_RETURN_IF_ERROR(Scalar(root, "send_queue_size", c.send_queue_size));
  KV_RETURN_IF_ERROR(Scalar(root, "workspace", c.workspace));
  KV_RETURN_IF_ERROR(Object(root, "memory", c.memory, [](const N& n, MemoryConfig& m) -> Status {
    KV_RETURN_IF_ERROR(Scalar(n, "enabled", m.enabled));
    return Scalar(n, "days", m.days);
  }));
  KV_RETURN_IF_ERROR(Object(root, "session", c.session, [](const N& n, SessionConfig& s) {
    return Scalar(n, "default_agent", s.default_agent);
  }));
  KV_RETURN_IF_ERROR(Object(root, "log", c.log, [](const N& n, LogConfig& l) {
    return Scalar(n, "enabled", l.enabled);
  }));
  KV_RETURN_IF_ERROR(DecodeSandbox(root, c));
  KV_RETURN_IF_ERROR(
      Object(root, "pipelines", c.pipelines, [](const N& n, PipelinesConfig& p) -> Status {
        KV_RETURN_IF_ERROR(StringList(n, "paths", p.paths));
        return Scalar(n, "default_timeout", p.default_timeout);
      }));
  KV_RETURN_IF_ERROR(Object(root, "projects", c.projects, [](const N& n, ProjectsConfig& p) {
    return Scalar(n, "path", p.path);
  }));
  KV_RETURN_IF_ERROR(Object(root, "tools", c.tools, [](const N& n, ToolsConfig& t) -> Status {
    KV_RETURN_IF_ERROR(
        Object(n, "download", t.download, [](const N& d, DownloadConfig& o) -> Status {
          KV_RETURN_IF_ERROR(Scalar(d, "proxy", o.proxy));
          KV_RETURN_IF_ERROR(Scalar(d, "max_file_size", o.max_file_size));
          KV_RETURN_IF_ERROR(Scalar(d, "timeout", o.timeout));
          return Scalar(d, "insecure_skip_verify", o.insecure_skip_verify);
        }));
    return Object(n, "exec", t.exec,
                  [](const N& e, ExecConfig& o) { return OptStringMap(e, "envs", o.envs); });
  }));
  KV_RETURN_IF_ERROR(Object(root, "env", c.env, [](const N& n, EnvConfig& e) -> Status {
    KV_RETURN_IF_ERROR(Object(n, "apptainer", e.apptainer, DecodeEnvType<N>));
    KV_RETURN_IF_ERROR(Object(n, "singularity", e.singularity, DecodeEnvType<N>));
    return Object(n, "conda", e.conda, DecodeEnvType<N>);
  }));
  KV_RETURN_IF_ERROR(Object(root, "hpc", c.hpc, DecodeHPC<N>));
  KV_RETURN_IF_ERROR(
      Object(root, "reliability", c.reliability, [](const N& n, ReliabilityConfig& r) -> Status {
        KV_RETURN_IF_ERROR(Scalar(n, "preflight_sandbox_enabled", r.preflight_sandbox_enabled));
        return Scalar(n, "preflight_timeout", r.preflight_timeout);
      }));
  return Object(root, "worker", c.worker, [](const N& n, WorkerConfig& w) {
    return Scalar(n, "single_user_mode", w.single_user_mode);
  });
}

// The top-level workdir_base counts only while workdir.base is empty: {"workdir_base": "/old"}
// gives the base "/old", but when both are written workdir.base wins. An empty mode becomes the
// multi-user default, so validation does not see it as a bad name.
void NormalizeWorkdir(Config& c) {
  if (c.workdir.base.empty() && !c.workdir_base.empty()) c.workdir.base = c.workdir_base;
  if (c.workdir.mode.empty()) c.workdir.mode = std::string(kModeLogicalMultiUser);
}

// Declared ahead because WholeReference uses it before its definition.
bool IsNameByte(char ch);

// The name of a key written as nothing but a reference ("$NAME" or
// "${NAME}"), else "".
std::string_view WholeReference(std::string_view key) {
  // Traced: "$NAME" and "${NAME}" both give NAME; "sk-$NAME" fails the first test, and "$A$B"
  // fails on the second dollar sign, so both give an empty name.
  if (!key.starts_with('$')) return {};
  std::string_view name = key.substr(1);
  if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
  if (name.empty() || !std::ranges::all_of(name, IsNameByte)) return {};
  return name;
}

// Expansion covers a fixed list of settings; the rest keep a dollar sign as written. It comes
// after decoding and before path resolution, so a variable may itself hold a path that starts with
// "~/".
void ExpandValues(Config& c) {
  auto expand = [](std::string& s) { s = ExpandEnv(s); };
  // The name of the first unset variable is kept beside the key, because after expansion an empty
  // key no longer shows why it is empty.
  c.model.key = ExpandEnvNotingUnset(c.model.key, &c.model.key_unset_variable);
  // The entries of `models` are not expanded; one whose key is only a
  // reference to an unset variable is noted all the same, so that it is
  // refused rather than sent.
  if (c.models) {
    for (ModelConfig& m : *c.models) {
      std::string_view name = WholeReference(m.key);
      // getenv needs a terminated string, which a view into the middle of the key is not. A
      // variable that is set but empty does not count as unset.
      if (!name.empty() && std::getenv(std::string(name).c_str()) == nullptr) {
        m.key_unset_variable = std::string(name);
      }
    }
  }
  expand(c.model.base_url);
  expand(c.data_dir);
  expand(c.workspace);
  expand(c.model.model);
  expand(c.tools.download.proxy);
  if (c.tools.exec.envs) {
    for (auto& [_, v] : *c.tools.exec.envs) expand(v);
  }
  if (c.shared_datasets) {
    for (auto& d : *c.shared_datasets) expand(d.root);
  }
  if (c.state_checks) {
    for (auto& [_, s] : *c.state_checks) expand(s.path);
  }
}

// Every configured path takes a leading "~/" for the home directory, as
// data_dir and workspace do when they are used. Those two (and the
// --workspace value set after loading) are resolved where they are used;
// the rest are resolved here once, so that no user of them can forget to.
void ResolveConfiguredPaths(Config& c) {
  auto resolve = [&c](std::string& p) { p = c.ResolvePath(p); };
  for (std::string& p : c.pipelines.paths) resolve(p);
  resolve(c.projects.path);
  // Both spellings are resolved before NormalizeWorkdir copies one into the other, so workdir.base
  // holds a resolved path whichever key it came from.
  resolve(c.workdir_base);
  resolve(c.workdir.base);
  for (EnvTypeConfig* e : {&c.env.apptainer, &c.env.singularity, &c.env.conda}) {
    resolve(e->bin);
    resolve(e->module_init);
  }
  if (c.hpc.schedulers) {
    for (auto& [_, s] : *c.hpc.schedulers) resolve(s.bin_path);
  }
  if (c.shared_datasets) {
    for (auto& d : *c.shared_datasets) resolve(d.root);
  }
  if (c.state_checks) {
    for (auto& [_, s] : *c.state_checks) resolve(s.path);
  }
}

bool IsNameByte(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_';
}

// The one-character names the shell gives meaning to.
bool IsSpecialName(char ch) {
  // Digits are listed here and are name characters as well, so the scanner must ask this question
  // first.
  return std::string_view("*#$@!?-0123456789").find(ch) != std::string_view::npos;
}

// An unset variable and an empty one both give empty text, and neither is noted as unset.
std::string Lookup(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

}  // namespace

std::string ExpandEnvNotingUnset(std::string_view s, std::string* unset) {
  // A name (not a one-character shell name) whose variable is not set.
  auto named = [unset](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    // Only the first unset name is kept: a later one does not overwrite it, and neither does a
    // name the caller already stored.
    if (v == nullptr && unset != nullptr && unset->empty()) *unset = std::string(name);
    return std::string(v != nullptr ? v : "");
  };
  std::string out;
  size_t i = 0;
  // Copies the text from left to right and replaces references as it meets them. Values that are
  // put in go straight to the output and are not scanned again, so a dollar sign inside a
  // variable's value stays.
  while (i < s.size()) {
    // A dollar sign at the very end has no name after it and is kept, as in "cost$".
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    char next = s[i + 1];
    if (next == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {
        i += 2;  // an unclosed "${" is dropped, the text after it stays
        continue;
      }
      if (close == i + 2) {
        i += 3;  // "${}" is dropped whole
        continue;
      }
      // Whatever stands between the braces is the name, with no check of its characters. So
      // "${A:-b}" asks for a variable called "A:-b" and not for a default value.
      out += named(s.substr(i + 2, close - i - 2));
      i = close + 1;
    } else if (IsSpecialName(next)) {
      // Takes exactly one character. "$1abc" becomes the value of "1" followed by "abc", and
      // "p$$q" becomes "pq" when no variable is named "$".
      out += Lookup(s.substr(i + 1, 1));
      i += 2;
    } else if (IsNameByte(next)) {
      size_t end = i + 1;
      while (end < s.size() && IsNameByte(s[end])) ++end;
      // Takes the longest run of name characters, so "sk-$ecret" loses everything after the dash
      // when `ecret` is not set.
      out += named(s.substr(i + 1, end - i - 1));
      i = end;
    } else {
      // The dollar sign stands before something that cannot start a name, as in "a$.b"; it is
      // kept, and the next character is handled in the next round.
      out += s[i++];
    }
  }
  return out;
}

std::string ExpandEnv(std::string_view s) { return ExpandEnvNotingUnset(s, nullptr); }

namespace {

// Builds the dotted names shown to the user: the key `kye` below "models[0]" becomes
// "models[0].kye", and a top-level key stands alone.
std::string KeyPath(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// The keys of `given` that `known` lacks, matched as the sandbox decoder
// matches them (ignoring case); lists are not looked into.
void KeysNotIn(const nlohmann::json& given, const nlohmann::ordered_json& known,
               const std::string& path, std::vector<std::string>& out) {
  // When either side is a plain value or a list there are no keys left to compare, so the search
  // ends there.
  if (!given.is_object() || !known.is_object()) return;
  for (auto it = given.begin(); it != given.end(); ++it) {
    const std::string name = KeyPath(path, it.key());
    const nlohmann::ordered_json* match = nullptr;
    for (auto k = known.begin(); k != known.end(); ++k) {
      if (EqualFold(k.key(), it.key())) match = &k.value();
    }
    if (match == nullptr) {
      // The unknown key is named once; what lies below it is not listed too.
      out.push_back(name);
    } else {
      KeysNotIn(it.value(), *match, name, out);
    }
  }
}

// The sandbox section goes whole to its own decoder; its keys are those
// that decoder writes back.
void SandboxKeysNotKnown(const nlohmann::json& section, const std::string& path,
                         std::vector<std::string>& out) {
  // Encoded once and kept, since it depends only on the default sandbox settings. A setting that
  // the encoder leaves out for the defaults would be reported as unknown.
  static const nlohmann::ordered_json known = sandbox::EncodeConfig(sandbox::DefaultConfig());
  KeysNotIn(section, known, path, out);
}

// Every key under `node` that the decoder never asked for.
void UntakenKeys(const nlohmann::json& node, const std::string& path,
                 const std::unordered_set<const nlohmann::json*>& taken,
                 std::vector<std::string>& out) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::string name = KeyPath(path, it.key());
      // An address missing from the set means the decoder never looked this key up: its name
      // matches no setting, or matches none at this level.
      if (!taken.contains(&it.value())) {
        out.push_back(name);
      } else if (path.empty() && EqualFold(it.key(), "sandbox")) {
        SandboxKeysNotKnown(it.value(), name, out);
      } else {
        UntakenKeys(it.value(), name, taken, out);
      }
    }
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) {
      // Items are addressed by index, so the second entry of `models` is reported under
      // "models[1]".
      UntakenKeys(node[i], fmt::format("{}[{}]", path, i), taken, out);
    }
  }
}

// The same walk for YAML, with key names compared exactly, as the YAML adapter reads them.
void UntakenKeys(const YAML::Node& node, const std::string& path,
                 const std::vector<YAML::Node>& taken, std::vector<std::string>& out) {
  // `is` tests for the same underlying node, not equal content, so two keys with the same value
  // are told apart. The scan is linear in the recorded nodes, a cost paid only when unknown keys
  // are asked for.
  auto was_taken = [&taken](const YAML::Node& n) {
    for (const YAML::Node& t : taken) {
      if (t.is(n)) return true;
    }
    return false;
  };
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      // A list or map used as a key has no text to show, so a question mark stands for it.
      const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string("?");
      const std::string name = KeyPath(path, key);
      if (!was_taken(it->second)) {
        out.push_back(name);
      } else if (path.empty() && key == "sandbox") {
        SandboxKeysNotKnown(YamlNode::ToJSON(it->second), name, out);
      } else {
        UntakenKeys(it->second, name, taken, out);
      }
    }
  } else if (node.IsSequence()) {
    size_t i = 0;
    for (auto it = node.begin(); it != node.end(); ++it, ++i) {
      UntakenKeys(*it, fmt::format("{}[{}]", path, i), taken, out);
    }
  }
}

// Decodes the text over `config`; with `unknown_keys`, also names the keys
// no setting reads.
Status DecodeText(std::string_view text, bool json, Config& config,
                  std::vector<std::string>* unknown_keys) {
  if (json) {
    // The document lives in this scope through both the decoding and the search for unread keys,
    // as the recorded addresses point into it.
    KV_ASSIGN_OR_RETURN(nlohmann::json doc, ParseJSON(text));
    std::unordered_set<const nlohmann::json*> taken;
    KV_RETURN_IF_ERROR(
        DecodeConfig(JsonNode{&doc, unknown_keys != nullptr ? &taken : nullptr}, config));
    if (unknown_keys != nullptr) UntakenKeys(doc, "", taken, *unknown_keys);
    return {};
  }
  YAML::Node doc;
  try {
    // yaml-cpp reports bad syntax by throwing; it is turned into an ordinary error here so that
    // callers have one way to handle failure.
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
  std::vector<YAML::Node> taken;
  KV_RETURN_IF_ERROR(
      DecodeConfig(YamlNode{doc, unknown_keys != nullptr ? &taken : nullptr}, config));
  if (unknown_keys != nullptr) UntakenKeys(doc, "", taken, *unknown_keys);
  return {};
}

}  // namespace

// Merges the text over whatever `config` holds and does nothing more: no expansion, no path
// resolution, no validation. MissingModelKeyHint depends on that to see a key as it was written.
Status DecodeInto(std::string_view text, bool json, Config& config) {
  return DecodeText(text, json, config, nullptr);
}

// A path that was given is returned unchecked, so a missing one comes to light when it is read.
// Otherwise the first candidate that exists wins, JSON before YAML, and an empty result means
// there is no file.
std::string ConfigFilePath(std::string_view path) {
  if (!path.empty()) return std::string(path);
  std::string dir = filepath::Join({HomeDir(), ".korvanth"});
  for (const char* name : {"config.json", "korvanth.yaml"}) {
    std::string candidate = filepath::Join({dir, name});
    struct stat st {};
    // stat follows symbolic links, so a link to a file counts while a dangling one is passed over.
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return {};
}

Result<Config> Load(std::string_view path) { return Load(path, nullptr); }

// The steps build on each other: decode over the defaults, expand variables, resolve "~/",
// complete the workdir, then validate the finished result. `unknown_keys` is filled after a
// successful decode, so it may hold names even when validation then fails.
Result<Config> Load(std::string_view path, std::vector<std::string>* unknown_keys) {
  Config cfg = DefaultConfig();
  const std::string file = ConfigFilePath(path);
  if (file.empty()) {
    // The defaults skip expansion, path resolution and validation, but still get their workdir
    // completed.
    NormalizeWorkdir(cfg);
    return cfg;
  }
  auto text = files::ReadFile(file);
  if (!text) {
    // A file named on the command line that is not there is a slip to tell
    // of: running on the defaults instead would ignore every setting meant.
    if (text.error().Is(kErrNotExist) && path.empty()) {
      // Reached when the lookup found a file that was gone by the time it was opened; this is
      // treated like finding none.
      NormalizeWorkdir(cfg);
      return cfg;
    }
    if (text.error().Is(kErrNotExist)) return Fail(Errorf("config file not found: {}", file));
    return Fail(text.error());
  }
  // A decoding error points at a line or a key; which file it is in is the
  // part its reader cannot guess (the lookup tries two).
  if (auto decoded = DecodeText(*text, file.ends_with(".json"), cfg, unknown_keys); !decoded) {
    // The error returns before `cfg` is used, which matters because a failed decode may have
    // changed part of it.
    return Fail(Error::Wrap(file, decoded.error()));
  }
  // Expansion goes first: with a dataset root of "$DATA" and DATA set to "~/refs", the "~/"
  // appears only now, and resolving earlier would leave it in the path.
  ExpandValues(cfg);
  ResolveConfiguredPaths(cfg);
  NormalizeWorkdir(cfg);
  // Comes last so that it judges final values, such as a base copied from workdir_base that the
  // chosen mode does not allow.
  KV_RETURN_IF_ERROR(cfg.Validate());
  return cfg;
}

// Returns empty text when the model settings can be used, else one sentence saying what to set and
// where. `file` should be the path the configuration was loaded from, or empty when there was
// none; it is read again only to quote a reference.
std::string MissingModelKeyHint(const Config& config, std::string_view file) {
  // The entries the provider client is made from: the models list when it
  // has any, else the model entry.
  struct Entry {
    std::string key_name;
    const ModelConfig* model;
    std::optional<size_t> index;
  };
  std::vector<Entry> entries;
  if (config.models && !config.models->empty()) {
    for (size_t i = 0; i < config.models->size(); ++i) {
      // Holds a pointer into `config`, which outlives the list, and the position needed to find
      // the same entry in the file again.
      entries.push_back({fmt::format("models[{}].key", i), &(*config.models)[i], i});
    }
  } else {
    entries.push_back({"model.key", &config.model, std::nullopt});
  }
  // The key of entry `e` as written, before its $NAME references were
  // expanded.
  auto written_key = [&file](const Entry& e) {
    std::string written;
    // The loaded key has already been expanded, so the file is decoded afresh without expansion to
    // get back text such as "${NAME}".
    if (auto text = files::ReadFile(file)) {
      Config raw = DefaultConfig();
      if (DecodeInto(*text, std::string_view(file).ends_with(".json"), raw)) {
        if (!e.index) {
          written = raw.model.key;
        } else if (raw.models && *e.index < raw.models->size()) {
          written = (*raw.models)[*e.index].key;
        }
      }
    }
    return std::string(TrimSpace(written));
  };
  // A key that names an unset variable is a mistake whatever the server:
  // sent, the request would carry no key (or the reference itself).
  for (const Entry& e : entries) {
    if (e.model->key_unset_variable.empty()) continue;
    if (file.empty()) {
      return fmt::format("{} is empty: it reads ${}, which is not set in the environment",
                         e.key_name, e.model->key_unset_variable);
    }
    std::string written = written_key(e);
    // If the file can no longer be read or decoded, or the key is gone from it, the noted variable
    // name still gives a useful message.
    if (written.empty()) written = "$" + e.model->key_unset_variable;
    return fmt::format("{} is empty: {} reads it from {}, which is not set in the environment",
                       e.key_name, file, written);
  }
  // A server of one's own (base_url set) may take no key; the public
  // endpoints always want one. One usable entry is enough for a fallback.
  for (const Entry& e : entries) {
    // One entry with a key or a server address of its own settles it for the whole list; blanks
    // alone count as empty.
    if (!TrimSpace(e.model->key).empty() || !TrimSpace(e.model->base_url).empty()) return {};
  }
  // There is at least one entry: the list was not empty, or the single model entry was added in
  // its place.
  const Entry& first = entries.front();
  if (file.empty()) {
    return fmt::format("{} is empty: set it in {} (ruvazadozod init writes that file)",
                       first.key_name, filepath::Join({KorvanthHome(), "config.json"}));
  }
  return fmt::format("{} is empty: set it in {}", first.key_name, file);
}

}  // namespace korvanth::config
