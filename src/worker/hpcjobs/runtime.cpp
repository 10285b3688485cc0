/*
 * Turns the configuration into the scheduler runtime, working out the limits first, then the
 * backend, then the path of its submit command. The path comes from the configured directory or
 * from a PATH search, and either way it gets a final check that it is an executable regular file.
 * A command that does not resolve is an error only if the configuration names a default scheduler.
 */
#include "worker/hpcjobs/runtime.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "hpc/profile.h"
#include "hpc/reg/registry.h"
#include "util/text.h"

namespace korvanth::worker::hpcjobs {

namespace {

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// The first executable regular file of that name on PATH.
Result<std::string> LookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  size_t start = 0;
  // The test includes start equal to the size so that an empty last element is searched too:
  // "/usr/bin:" gives "/usr/bin" and then ".". An unset PATH counts as one empty element.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string_view dir =
        path.substr(start, colon == std::string_view::npos ? colon : colon - start);
    std::string candidate =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (Executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)));
}

}  // namespace

Result<std::string> ResolveSchedulerSubmitExecutable(const hpc::SchedulerBackend* backend) {
  if (backend == nullptr || !backend->Driver()) return Fail("scheduler backend is unavailable");
  const std::string type = backend->Type();
  const std::string command(backend->Driver()->Profile().submit_command);
  if (command.empty()) return Fail(fmt::format("scheduler {} has no trusted submit command", type));
  std::string bin_path(TrimSpace(backend->RuntimeConfig().bin_path));
  std::string candidate;
  if (!bin_path.empty()) {
    candidate = bin_path + "/" + command;
  } else {
    KV_ASSIGN_OR_RETURN(candidate, LookPath(command));
  }
  struct stat st {};
  // LookPath has checked its own candidate, but one from bin_path is first checked here. The stat
  // failure is handled by itself so that a missing file and a file of the wrong kind get different
  // errors.
  if (::stat(candidate.c_str(), &st) != 0) return Fail(PathError("stat", candidate, errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return Fail(fmt::format("scheduler command {} is not an executable regular file", candidate));
  }
  // This works on the text alone: "/opt/./bin//bsub" becomes "/opt/bin/bsub", and a symbolic link
  // keeps its own name.
  return std::filesystem::path(candidate).lexically_normal().string();
}

Result<TrustedSchedulerRuntime> BuildTrustedSchedulerRuntime(const config::Config* cfg) {
  TrustedSchedulerRuntime rt;
  if (cfg == nullptr) return rt;
  const config::HPCConfig& hpc = cfg->hpc;
  rt.limits = review::ResolveEffectiveHPCLimits(hpc.max_nodes, hpc.max_gpus, hpc.max_slots,
                                                hpc.max_array_size, hpc.max_walltime_days);
  auto backend = hpc::reg::BuildBackend(hpc);
  if (!backend) return Fail(backend.error());
  rt.backend = std::move(*backend);
  auto path = ResolveSchedulerSubmitExecutable(rt.backend.get());
  if (path) {
    rt.default_type = rt.backend->Type();
    rt.submit_executables[rt.default_type] = *path;
  } else if (!TrimSpace(hpc.default_scheduler).empty()) {
    return Fail(
        Errorf("default scheduler {} is unavailable: {}", rt.backend->Type(), path.error()));
  }
  return rt;
}

}  // namespace korvanth::worker::hpcjobs
