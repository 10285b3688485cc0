/*
 * Turns a command into the text of a command line that runs it in its environment; nothing is
 * started or looked up on disk here. NewResolver picks the resolver, and its Wrap builds the
 * tool's line around an inner bash -c. The container form refuses values that would split the
 * runtime's lists, and collects its binds through one ordered list before writing them. WrapModule
 * comes last and puts the finished line behind a module load, which adds one more level of
 * quoting.
 */
#include "env/resolver.h"

#include <utility>

#include "shellcmd/quote.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::env {

using shellcmd::Join;
using shellcmd::QuoteArg;

namespace {

struct BindMount {
  std::string source;
  std::string destination;
  std::string mode;  // "", "ro" or "rw"
};

// Mounts in order of first appearance; a later mount of a path replaces the
// earlier one in its place.
class MountList {
 public:
  // The key is the path inside the container, so each one is bound once. With /data first and then
  // /x and a writable /data, the result is /data as rw, then /x.
  void Put(std::string key, BindMount mount) {
    for (auto& [k, m] : mounts_) {
      if (k == key) {
        m = std::move(mount);
        return;
      }
    }
    mounts_.emplace_back(std::move(key), std::move(mount));
  }
  const std::vector<std::pair<std::string, BindMount>>& mounts() const { return mounts_; }

 private:
  std::vector<std::pair<std::string, BindMount>> mounts_;
};

// The runtime reads "--bind a:b:mode,c:d" and "--env A=1,B=2" as lists, so
// these characters inside one of our entries would add entries of their own.
Status CheckBindPath(std::string_view path) {
  if (path.find_first_of(":,") != std::string_view::npos) {
    return Fail(
        Errorf("container resolver: bind path {} contains ':' or ','", korvanth::Quote(path)));
  }
  return {};
}

std::string BindSpec(const BindMount& m) {
  // A bare path means the same path inside with the runtime's default mode. A mode can only be the
  // third field, so /ref with "ro" must be written out as /ref:/ref:ro.
  if (m.source == m.destination && m.mode.empty()) return m.source;
  std::string spec = m.source + ":" + m.destination;
  if (!m.mode.empty()) spec += ":" + m.mode;
  return spec;
}

// The order of the steps is the order of precedence, since a later Put wins. A path listed both
// read-only and writable ends up writable, the working directory is always rw, and the masks come
// last so that no earlier bind of the same path replaces them.
Result<MountList> CollectMounts(const std::vector<std::string>& bind_dirs,
                                const ExecOptions& options) {
  MountList list;
  auto add = [&](const std::string& path, const char* mode) {
    // Empty and denied paths are left out without an error, so the command still runs but does not
    // get that bind.
    if (path.empty() || PathDeniedByAny(path, options.deny_paths)) return;
    list.Put(path, BindMount{path, path, mode});
  };
  for (const std::string& p : bind_dirs) add(p, "");
  for (const std::string& p : options.read_only_paths) add(p, "ro");
  for (const std::string& p : options.writable_paths) add(p, "rw");
  add(options.workdir, "rw");
  for (const std::string& exe : options.deny_executables) {
    if (TrimSpace(exe).empty()) continue;
    // Masks skip the deny check in add: their source is the null device, so they expose nothing of
    // the host path.
    list.Put(exe, BindMount{"/dev/null", exe, "ro"});
  }
  // Checked after filtering, so a path that was left out cannot fail the wrap. Source and
  // destination differ only for masks.
  for (const auto& [key, mount] : list.mounts()) {
    KV_RETURN_IF_ERROR(CheckBindPath(mount.source));
    KV_RETURN_IF_ERROR(CheckBindPath(mount.destination));
  }
  return list;
}

}  // namespace

Error NewUnsupportedError(std::string_view type) {
  // The type goes into both the text and the typed detail, so callers can recognise the case
  // without parsing the message.
  return Error("unsupported env type: " + std::string(type))
      .WithDetail(UnsupportedError{std::string(type)});
}

Result<std::string> DefaultResolver::Wrap(std::string_view command, const ExecOptions&) const {
  return std::string(command);
}

CondaResolver::CondaResolver(std::string bin, std::string prefix, std::string module,
                             std::string module_init)
    : bin_(std::move(bin)),
      prefix_(std::move(prefix)),
      module_(std::move(module)),
      module_init_(std::move(module_init)) {}

Result<std::string> CondaResolver::Wrap(std::string_view command, const ExecOptions&) const {
  if (bin_.empty()) return Fail(NewUnsupportedError("conda"));
  if (prefix_.empty()) return Fail("conda resolver: empty conda_prefix");
  // The whole command is quoted into one word, so blanks, quotes and variables in it are left for
  // the inner bash to read.
  const std::string words[] = {QuoteArg(bin_),    "run",  "--no-banner", "-p",
                               QuoteArg(prefix_), "bash", "-c",          QuoteArg(command)};
  std::string line;
  for (const std::string& w : words) {
    if (w.empty()) continue;
    if (!line.empty()) line += ' ';
    line += w;
  }
  return WrapModule(module_, module_init_, line);
}

ContainerResolver::ContainerResolver(std::string bin, std::string image_ref,
                                     std::vector<std::string> bind_dirs, std::string module,
                                     std::string module_init)
    : bin_(std::move(bin)),
      image_ref_(std::move(image_ref)),
      bind_dirs_(std::move(bind_dirs)),
      module_(std::move(module)),
      module_init_(std::move(module_init)) {}

Result<std::string> ContainerResolver::Wrap(std::string_view command,
                                            const ExecOptions& options) const {
  if (bin_.empty()) return Fail(NewUnsupportedError("container"));
  if (image_ref_.empty()) return Fail("container resolver: empty image_ref");
  std::vector<std::string> args = {"exec", "--containall", "--no-home"};
  if (options.force_isolate_network) args.insert(args.end(), {"--net", "--network", "none"});
  if (options.env) {
    for (const auto& [key, value] : *options.env) {  // std::map: byte order
      if (TrimSpace(key).empty()) continue;
      // Testing the joined entry catches a comma in the key as well as in the value. The message
      // names only the key, which keeps the value out of error output.
      std::string entry = key + "=" + value;
      if (entry.find(',') != std::string::npos) {
        return Fail(Errorf("container resolver: environment variable {} contains ','",
                           korvanth::Quote(key)));
      }
      args.push_back("--env");
      args.push_back(std::move(entry));
    }
  }
  KV_ASSIGN_OR_RETURN(MountList mounts, CollectMounts(bind_dirs_, options));
  // The home is given only when all three path lists are empty; the working directory and denied
  // executables do not count. With no denied paths there is nothing to filter it against, but it
  // is not part of the mount list and so needs its own character check.
  if (options.read_only_paths.empty() && options.writable_paths.empty() &&
      options.deny_paths.empty() && !options.home_dir.empty()) {
    KV_RETURN_IF_ERROR(CheckBindPath(options.home_dir));
    args.insert(args.end(), {"--home", options.home_dir});
  }
  for (const auto& [key, mount] : mounts.mounts()) {
    args.push_back("--bind");
    args.push_back(BindSpec(mount));
  }
  // The image ends the runtime's options and the rest is the program to run. The command goes in
  // raw because Join quotes each argument.
  args.insert(args.end(), {image_ref_, "bash", "-c", std::string(command)});
  return WrapModule(module_, module_init_, Join(bin_, args));
}

Result<std::unique_ptr<Resolver>> NewResolver(const Spec& spec, const ResolverConfig& config) {
  if (spec.type.empty() || spec.type == "default") return std::make_unique<DefaultResolver>();
  if (spec.type != "conda" && spec.type != "apptainer" && spec.type != "singularity") {
    return Fail(NewUnsupportedError(spec.type));
  }
  // Points into the caller's config and is used only during this call. The constructors take their
  // strings by value, so the resolver does not depend on the config afterwards.
  const EnvTypeConfig* entry = nullptr;
  if (config.env) {
    if (auto it = config.env->find(spec.type); it != config.env->end()) entry = &it->second;
  }
  // No table, no entry and an empty bin all give the same error. An empty prefix or image is not
  // checked here; it fails later, in Wrap.
  if (entry == nullptr || entry->bin.empty()) return Fail(NewUnsupportedError(spec.type));
  if (spec.type == "conda") {
    return std::make_unique<CondaResolver>(entry->bin, spec.conda_prefix, entry->module,
                                           entry->module_init);
  }
  return std::make_unique<ContainerResolver>(entry->bin, spec.image_ref, config.bind_dirs,
                                             entry->module, entry->module_init);
}

std::string WrapModule(std::string_view module, std::string_view init, std::string_view line) {
  if (module.empty()) return std::string(line);
  // With an init script a plain shell is enough, because the script defines the module command.
  // Without one, a login shell is used so that its profile can define it. The && chain keeps the
  // line from running when sourcing or loading fails.
  if (!init.empty()) {
    // The line is already shell source and is appended unquoted; Join then quotes the complete
    // script as one argument.
    return Join("bash", {"-c", "source " + QuoteArg(init) + " && module load " + QuoteArg(module) +
                                   " && " + std::string(line)});
  }
  return Join("bash", {"-lc", "module load " + QuoteArg(module) + " && " + std::string(line)});
}

// Matches in both directions, because binding a parent directory would expose the denied path
// inside it. With /data/secret denied, /data and /data/secret/a match, while /data/secretive does
// not, since prefixes are compared with their trailing slash.
bool PathDeniedByAny(std::string_view path, const std::vector<std::string>& denied) {
  const std::string p = filepath::Clean(path);
  for (const std::string& entry : denied) {
    if (entry.empty()) continue;
    const std::string d = filepath::Clean(entry);
    if (d == ".") continue;
    // The root already ends in a slash; adding another would give "//", which no cleaned path
    // below it starts with.
    const std::string d_prefix = d == "/" ? d : d + "/";
    const std::string p_prefix = p == "/" ? p : p + "/";
    if (p == d || p.starts_with(d_prefix) || d.starts_with(p_prefix)) return true;
  }
  return false;
}

}  // namespace korvanth::env
