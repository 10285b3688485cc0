/*
 * Describes what this worker offers, how its reviewers are configured and what a task ran in, as
 * JSON whose members keep a fixed order so that equal inputs give equal bytes.
 * BuildWorkerCapabilityDocument gathers software and scheduler queues through HostProbes, then
 * encodes and hashes the document. The bundle functions write out configuration alone and probe
 * nothing. ObservedExecutionEnvironmentJSON runs its version command directly instead of through
 * HostProbes. A probe that fails leaves its member out rather than failing the call.
 */
#include "worker/reliability/capability.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "hpc/driver.h"
#include "hpc/drivers/table.h"
#include "internal/procexec/procexec.h"
#include "internal/procexec/spawn.h"
#include "sandbox/config.h"
#include "util/context.h"
#include "util/json.h"
#include "util/sha256.h"
#include "util/text.h"
#include "worker/reliability/digests.h"

namespace korvanth::worker::reliability {

using OJson = nlohmann::ordered_json;
namespace procexec = internal::procexec;

namespace {

// A version or path that is not known is left out, so a reader finds no member rather than an
// empty string.
OJson SoftwareEntry(std::string_view name, const std::string& version,
                    const std::string& executable) {
  OJson e = OJson::object();
  e["name"] = name;
  if (!version.empty()) e["version"] = version;
  if (!executable.empty()) e["executable"] = executable;
  return e;
}

// The trimmed combined output of `program --version`, kept as long as the
// program is the same file.
std::optional<std::string> VersionOutput(HostProbes& probes, const std::string& program) {
  auto out = probes.Output(HostProbes::Scope::kProgram, program, {"--version"}, true);
  if (!out) return std::nullopt;
  return TrimSpace(*out);
}

OJson SoftwareList(const config::Config* cfg, HostProbes& probes) {
  OJson list = OJson::array();
  if (auto python = procexec::detail::LookPath("python3")) {
    std::string version;
    if (auto out = VersionOutput(probes, *python)) {
      version = TrimSpace(*out);
      // Cuts the 7 characters of "Python ", so "Python 3.11.4" becomes "3.11.4". Output of another
      // form is kept whole.
      if (version.starts_with("Python ")) version = TrimSpace(version.substr(7));
    }
    list.push_back(SoftwareEntry("python", version, *python));
  }
  if (cfg != nullptr) {
    for (const auto& [name, env] : {std::pair{"apptainer", &cfg->env.apptainer},
                                    std::pair{"singularity", &cfg->env.singularity}}) {
      if (TrimSpace(env->bin).empty()) continue;
      std::string version;
      // If the probe fails, the configured runtime is still listed, without a version. Unlike
      // python's, its output is kept as printed.
      if (auto out = VersionOutput(probes, env->bin)) version = std::move(*out);
      list.push_back(SoftwareEntry(name, version, env->bin));
    }
  }
  return list;
}

OJson SchedulerMember(const CapabilityInputs& in, HostProbes& probes) {
  OJson s = OJson::object();
  const auto* rt = in.scheduler_runtime;
  // A missing pointer, an unset runtime and an empty default type all give an empty object, which
  // the document then carries as {}.
  if (rt == nullptr || !rt->has_value() || (*rt)->default_type.empty()) return s;
  const hpcjobs::TrustedSchedulerRuntime& runtime = **rt;
  std::vector<std::string> names;
  if (in.config != nullptr) {
    for (const auto* list : {&in.config->hpc.allowed_partitions, &in.config->hpc.allowed_queues}) {
      if (!list->has_value()) continue;
      // Trimmed before sorting, because CompactSortedStrings drops only neighbouring duplicates: "
      // b", "a", "b" sorted untrimmed would come out as b, a, b.
      for (const std::string& n : **list) names.push_back(TrimSpace(n));
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> partitions = CompactSortedStrings(names);
  std::shared_ptr<const hpc::SchedulerDriver> driver = hpc::drivers::Shared(runtime.default_type);
  // Configured names win. The cluster is asked only when none remain after blanks are dropped and
  // the driver has a command for it.
  if (partitions.empty() && driver && driver->QueueNamesCommand()) {
    std::string bin_dir;
    if (in.config != nullptr && in.config->hpc.schedulers) {
      auto it = in.config->hpc.schedulers->find(runtime.default_type);
      if (it != in.config->hpc.schedulers->end()) bin_dir = it->second.bin_path;
    }
    partitions = DiscoverQueueNames(*driver, bin_dir, &probes);
  }
  s["type"] = runtime.default_type;
  if (!partitions.empty()) s["partitions"] = partitions;
  s["resource_classes"] = OJson::array({"standard_cpu"});
  if (runtime.limits.max_nodes != 0) s["max_nodes"] = runtime.limits.max_nodes;
  // 2 days give 172800 seconds. As with max_nodes, 0 is left out instead of being written as a
  // limit.
  const int64_t walltime = runtime.limits.max_walltime_days * 86400;
  if (walltime != 0) s["max_walltime_seconds"] = walltime;
  return s;
}

// An unset map becomes null and an empty one {}, so the two give different bundles.
OJson StringMapJSON(const std::optional<config::StringMap>& m) {
  if (!m) return nullptr;
  OJson o = OJson::object();
  for (const auto& [k, v] : *m) o[k] = v;  // std::map: already in key order
  return o;
}

OJson OptionalList(const std::optional<std::vector<std::string>>& l) {
  if (!l) return nullptr;
  return OJson(*l);
}

OJson SchedulerSection(const config::SchedulerConfig& s) {
  OJson o = OJson::object();
  o["bin_path"] = s.bin_path;
  o["command_timeout"] = s.command_timeout;
  o["query_timeout"] = s.query_timeout;
  o["preflight"] = s.preflight ? OJson(*s.preflight) : OJson(nullptr);
  o["env"] = StringMapJSON(s.env);
  o["defaults"] = StringMapJSON(s.defaults);
  return o;
}

OJson ModelJSON(const config::ModelConfig& m) {
  OJson o = OJson::object();
  o["provider"] = m.provider;
  o["base_url"] = m.base_url;
  o["key"] = m.key;
  o["model"] = m.model;
  o["max_tokens"] = m.max_tokens;
  o["context_window"] = m.context_window;
  // Null keeps an unset temperature apart from a configured 0.
  o["temperature"] = m.temperature ? OJson(*m.temperature) : OJson(nullptr);
  o["reasoning_effort"] = m.reasoning_effort;
  o["qpm"] = m.qpm;
  o["proxy"] = m.proxy;
  o["input"] = m.input;
  return o;
}

}  // namespace

// Needs sorted input, since each item is compared only with the last one kept: "", "a", "a ", "b"
// gives "a", "b".
std::vector<std::string> CompactSortedStrings(const std::vector<std::string>& sorted) {
  std::vector<std::string> out;
  for (const std::string& item : sorted) {
    std::string t = TrimSpace(item);
    if (t.empty() || (!out.empty() && out.back() == t)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// A given directory is used with no fallback to PATH; only a blank one leads to a search there.
// info is written on success only, so a caller must not rely on it after an error.
Result<std::string> ResolveExecutable(std::string_view bin_dir, std::string_view name,
                                      struct stat* info) {
  std::string path;
  if (!TrimSpace(bin_dir).empty()) {
    path = std::string(bin_dir) + "/" + std::string(name);
  } else {
    KV_ASSIGN_OR_RETURN(path, procexec::detail::LookPath(name));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  // stat follows links, so a link to a regular file passes. The mask 0111 accepts an execute bit
  // for owner, group or others, which does not tell whether this process may run the file.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return Fail(Errorf("scheduler command {} is not an executable regular file", path));
  }
  if (info != nullptr) *info = st;
  return path;
}

// A driver without the command, a program that cannot be used and a failed probe all give an empty
// list, and SchedulerMember then leaves partitions out.
std::vector<std::string> DiscoverQueueNames(const hpc::SchedulerDriver& driver,
                                            std::string_view bin_dir, HostProbes* probes) {
  std::optional<hpc::ClusterCommand> command = driver.QueueNamesCommand();
  if (!command) return {};
  auto program = ResolveExecutable(bin_dir, command->binary);
  if (!program) return {};
  if (probes == nullptr) probes = &HostProbes::Process();
  auto out = probes->Output(HostProbes::Scope::kHost, *program, command->args, false);
  if (!out) return {};
  std::vector<std::string> names = driver.ParseQueueNamesOutput(*out);
  std::sort(names.begin(), names.end());
  return CompactSortedStrings(names);
}

bool PreflightSandboxEnabled(const config::Config* cfg) {
  // The sandbox section is optional, so it is tested before its own switch is read. Both that
  // switch and the reliability one must be on.
  return cfg != nullptr && cfg->reliability.preflight_sandbox_enabled && cfg->sandbox &&
         cfg->sandbox->sandbox.enabled;
}

CapabilityDocument BuildWorkerCapabilityDocument(const CapabilityInputs& in) {
  std::vector<std::string> caps = in.capabilities;
  // Sorted so that the same capabilities given in another order produce the same JSON and digest.
  std::sort(caps.begin(), caps.end());
  const bool strict_sandbox =
      std::find(caps.begin(), caps.end(), kStrictSandboxCapability) != caps.end();

  OJson doc = OJson::object();
  doc["schema_version"] = kCapabilitySchema;
  doc["worker_id"] = in.worker_id;
  if (!caps.empty()) doc["capabilities"] = caps;
  HostProbes& probes = in.probes != nullptr ? *in.probes : HostProbes::Process();
  OJson software = SoftwareList(in.config, probes);
  if (!software.empty()) doc["software"] = std::move(software);
  doc["scheduler"] = SchedulerMember(in, probes);
  doc["filesystem"] = OJson{{"workdir_supported", true}, {"readonly_bundle_mount", true}};
  doc["sandbox"] = OJson{{"review_preflight", true},
                         {"sandbox_preflight", PreflightSandboxEnabled(in.config)},
                         {"validator_execution", strict_sandbox}};
  doc["host"] = OJson{{"operating_system", "linux"}, {"architecture", "amd64"}};

  CapabilityDocument out;
  out.json = EncodeJSON(doc);
  // Taken over exactly the bytes in json, so the text must be passed on unchanged; encoding it
  // again could break the match.
  out.digest = Sha256Hex(out.json);
  return out;
}

OJson DeterministicBundle(const config::Config* cfg) {
  // Static, so the reference below stays valid. An absent config gives the same bundle as a
  // default one.
  static const config::Config kDefaults;
  const config::Config& c = cfg != nullptr ? *cfg : kDefaults;
  const config::HPCConfig& h = c.hpc;
  // ordered_json writes members in the order they were inserted, so a new one has to be put in its
  // sorted place by hand.
  OJson hpc = OJson::object();  // members in key order
  hpc["allowed_partitions"] = OptionalList(h.allowed_partitions);
  hpc["allowed_queues"] = OptionalList(h.allowed_queues);
  hpc["default_scheduler"] = h.default_scheduler;
  hpc["max_gpus"] = h.max_gpus;
  hpc["max_nodes"] = h.max_nodes;
  hpc["max_walltime_days"] = h.max_walltime_days;
  if (h.schedulers) {
    OJson scheds = OJson::object();
    for (const auto& [name, s] : *h.schedulers) scheds[name] = SchedulerSection(s);
    hpc["schedulers"] = std::move(scheds);
  } else {
    hpc["schedulers"] = nullptr;
  }
  OJson bundle = OJson::object();
  bundle["exec_rules"] = "default-v1";
  bundle["hpc"] = std::move(hpc);
  // An unset sandbox is written out as its defaults, so it gives the same bundle as one that
  // spells them out, unlike the lists above, where unset is null.
  bundle["sandbox"] = sandbox::EncodeConfig(c.sandbox ? *c.sandbox : sandbox::DefaultConfig());
  return bundle;
}

OJson LLMBundle(const config::Config* cfg) {
  OJson bundle = OJson::object();
  bundle["model"] = ModelJSON(cfg != nullptr ? cfg->model : config::DefaultModel());
  if (cfg != nullptr && cfg->models) {
    OJson models = OJson::array();
    // Kept in configured order, so swapping two models changes the bundle.
    for (const config::ModelConfig& m : *cfg->models) models.push_back(ModelJSON(m));
    bundle["models"] = std::move(models);
  } else {
    bundle["models"] = nullptr;
  }
  return bundle;
}

std::vector<std::string> StateCheckIDs(const config::Config* cfg) {
  std::vector<std::string> ids = {"filesystem.workdir", "filesystem.capacity", "scheduler.command"};
  if (cfg != nullptr && cfg->state_checks) {
    for (const auto& [name, check] : *cfg->state_checks) ids.push_back(name);
  }
  // With nothing configured the result is filesystem.capacity, filesystem.workdir,
  // scheduler.command.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string FileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty result stands for a file that cannot be opened; callers can drop it without a
  // separate error path.
  if (!in) return "";
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return "";
  return PrefixedBytesDigest(buf.str());
}

std::string ExecutableVersion(std::string_view binary) {
  const std::string bin = TrimSpace(binary);
  if (bin.empty()) return "";
  std::string path = bin;
  // A name with a slash is taken as a path as it stands; a bare one is looked up in PATH.
  if (bin.find('/') == std::string::npos) {
    auto found = procexec::detail::LookPath(bin);
    if (!found) return "";
    path = *found;
  }
  // A task's evidence is taken afresh each time: it says what ran then.
  procexec::Command cmd;
  cmd.path = path;
  cmd.args = {path, "--version"};
  cmd.merge_stderr = true;
  std::string out;
  cmd.stdout_sink = [&out](std::string_view chunk) {
    // Nothing more is kept once 64 KiB is reached, though output is still accepted. The last chunk
    // kept may run past that mark.
    if (out.size() < 64 * 1024) out.append(chunk);
  };
  auto [ctx, cancel] = WithTimeout(Context::Background(), kProbeTimeout);
  Status st = procexec::Run(ctx, &cmd);
  cancel();
  // When the run fails, what was collected is dropped, since a partial text could pass for a
  // version.
  return st ? TrimSpace(out) : "";
}

std::string ObservedExecutionEnvironmentJSON(
    const ::worker::v1::TaskDispatch& dispatch,
    const std::map<std::string, std::string>& env_binaries) {
  if (!dispatch.has_sandbox_env_config()) return "";
  const auto& env = dispatch.sandbox_env_config();
  std::string type = ToLower(TrimSpace(env.type()));
  // " Apptainer " has become "apptainer" by now, and a blank type counts as default, which gets no
  // runtime name or version.
  if (type.empty()) type = "default";
  const bool container = type == "apptainer" || type == "singularity";
  std::string runtime_version;
  if (type != "default") {
    auto it = env_binaries.find(type);
    // The version comes from running the binary given for this type; with a missing or blank entry
    // nothing is run.
    if (it != env_binaries.end() && !TrimSpace(it->second).empty()) {
      runtime_version = ExecutableVersion(it->second);
    }
  }
  OJson o = OJson::object();
  // Drops empty values, so the calls below need no tests of their own: an image_ref that cannot be
  // opened as a local file simply leaves image_digest out.
  auto put = [&o](const char* key, const std::string& value) {
    if (!value.empty()) o[key] = value;
  };
  put("id", env.env_id());
  put("type", type);
  put("operating_system", "linux");
  put("architecture", "amd64");
  put("host_or_container", container ? "container" : "host");
  put("image_ref", env.image_ref());
  put("image_digest", container ? FileSHA256(TrimSpace(env.image_ref())) : "");
  put("conda_prefix", env.conda_prefix());
  put("runtime_name", type != "default" ? type : "");
  put("runtime_version", runtime_version);
  return EncodeJSON(o);
}

}  // namespace korvanth::worker::reliability
