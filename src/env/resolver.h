// Software environments of a command: conda environments, Apptainer or
// Singularity images, and environment modules loaded first.
//
// A Resolver turns a command into the command line that runs it inside its
// environment. The command executor applies it before the bubblewrap wrapper;
// a container isolates the command by itself, so the executor then skips
// bubblewrap (SkipSandbox). Resolvers are immutable and serve any number of
// concurrent wraps.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanth::env {

// The environment a task asks for.
struct Spec {
  std::string type;          // "", "default", "conda", "apptainer" or "singularity"
  std::string image_ref;     // the container image
  std::string conda_prefix;  // the conda environment prefix
};

// How one kind of environment is reached on this machine.
struct EnvTypeConfig {
  std::string bin;          // the tool's executable; required
  std::string module;       // an environment module to load first; optional
  std::string module_init;  // a script to source before `module load`; optional
};

struct ResolverConfig {
  // By environment type name ("conda", "apptainer", "singularity").
  std::optional<std::map<std::string, EnvTypeConfig>> env;
  // Directories bound into containers.
  std::vector<std::string> bind_dirs;
};

// What the executor hands to Wrap for one run.
struct ExecOptions {
  std::string workdir{};
  std::string home_dir{};
  std::optional<std::map<std::string, std::string>> env{};  // extra variables
  std::vector<std::string> read_only_paths{};
  std::vector<std::string> writable_paths{};
  std::vector<std::string> deny_paths{};
  std::vector<std::string> deny_executables{};
  bool force_isolate_network = false;
};

// The detail of the error for an environment type that cannot be served. The
// error's text is "unsupported env type: " followed by the type.
struct UnsupportedError {
  std::string type;
};
Error NewUnsupportedError(std::string_view type);

class Resolver {
 public:
  virtual ~Resolver() = default;
  // True when Wrap isolates the command itself (a container).
  virtual bool SkipSandbox() const = 0;
  // The command line that runs `command` in the environment, or an error when
  // the resolver lacks what it needs (the command must then not run).
  virtual Result<std::string> Wrap(std::string_view command, const ExecOptions& options) const = 0;
};

// Runs the command as it is.
class DefaultResolver final : public Resolver {
 public:
  bool SkipSandbox() const override { return false; }
  Result<std::string> Wrap(std::string_view command, const ExecOptions& options) const override;
};

// `<bin> run --no-banner -p <prefix> bash -c <command>`, after the module.
class CondaResolver final : public Resolver {
 public:
  CondaResolver(std::string bin, std::string prefix, std::string module, std::string module_init);
  bool SkipSandbox() const override { return false; }
  // Fails with UnsupportedError "conda" for an empty bin and with
  // "conda resolver: empty conda_prefix". The options are not used.
  Result<std::string> Wrap(std::string_view command, const ExecOptions& options) const override;

 private:
  std::string bin_, prefix_, module_, module_init_;
};

// `<bin> exec --containall --no-home ... <image> bash -c <command>`, after
// the module: no network under forced isolation, the extra variables, the bind
// directories and the task paths (never one holding a denied path), and the
// denied executables masked by the null device.
class ContainerResolver final : public Resolver {
 public:
  ContainerResolver(std::string bin, std::string image_ref, std::vector<std::string> bind_dirs,
                    std::string module, std::string module_init);
  bool SkipSandbox() const override { return true; }
  // Fails with UnsupportedError "container" for an empty bin, with
  // "container resolver: empty image_ref", and, because the runtime splits
  // its bind and environment lists at these characters, for a bind path or
  // home holding ':' or ',' ("container resolver: bind path %q contains ':'
  // or ','") and for a variable holding ',' ("container resolver:
  // environment variable %q contains ','").
  Result<std::string> Wrap(std::string_view command, const ExecOptions& options) const override;
  const std::string& Bin() const { return bin_; }
  const std::string& ImageRef() const { return image_ref_; }

 private:
  std::string bin_, image_ref_;
  std::vector<std::string> bind_dirs_;
  std::string module_, module_init_;
};

// The resolver for a task's environment; the type is compared exactly.
// "" and "default" give a DefaultResolver; "conda", "apptainer" and
// "singularity" need an entry of that name with a non-empty bin in
// config.env; anything else, or a missing entry, fails with
// UnsupportedError of the type.
Result<std::unique_ptr<Resolver>> NewResolver(const Spec& spec, const ResolverConfig& config);

// The line after loading the module: unchanged without a module;
// `bash -c 'source <init> && module load <module> && <line>'` with an init
// script; `bash -lc 'module load <module> && <line>'` without one.
std::string WrapModule(std::string_view module, std::string_view init, std::string_view line);

// Whether the path is, lies below, or holds one of the denied paths (all
// compared after lexical cleaning; empty and "." entries are ignored).
bool PathDeniedByAny(std::string_view path, const std::vector<std::string>& denied);

}  // namespace korvanth::env
