/*
 * Decides whether a command line belongs to the worker module and, if so, finds, checks, loads and
 * enters that module. ChoosesWorkerSide only reads argv; RunWorkerModule then goes through the
 * path, the checked descriptor, dlopen and dlsym, and turns a failure of any of these into an
 * error line and status 1. The group specs are shared by the help placeholders and the choice
 * itself, so a renamed group changes both together.
 */
#include "cmd/worker_side.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>
#include <string_view>

namespace korvanth::cmd {

CommandSpec ExecutorGroupSpec() {
  return {.name = "executor",
          .use = "executor serve",
          .short_desc = "Internal: per-delegation IPC child (spawned by worker controller)",
          .args = ArgRule::kAny,
          .hidden = true};
}

CommandSpec WorkerGroupSpec() {
  return {.name = "worker",
          .use = "worker",
          .short_desc = "Manage the worker agent",
          .args = ArgRule::kNone};
}

void AddWorkerSidePlaceholders(CLI::App& root) {
  // The executable hands these command lines to the module before it parses
  // them (ChoosesWorkerSide), so a placeholder is only ever shown, not run.
  auto not_here = [](const std::vector<std::string>&) -> Status {
    return Fail("the worker commands run in the worker module");
  };
  AddCommand(root, ExecutorGroupSpec(), not_here);
  AddCommand(root, WorkerGroupSpec(), not_here);
}

bool ChoosesWorkerSide(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return false;
    // Only the separate form needs a step over the value: in "--config worker version" the scan
    // skips "worker" and "version" decides. With "-c" as the last word, i passes argc and the loop
    // ends with false.
    if (word == "-c" || word == "--config" || word == "-w" || word == "--workspace") {
      ++i;  // its value, whatever it looks like
      continue;
    }
    // Forms that carry their value in the same word, such as "--config=/tmp/c.yaml" or
    // "-c/tmp/c.yaml", are passed over here as one flag.
    if (word.starts_with('-')) continue;
    return word == ExecutorGroupSpec().name || word == WorkerGroupSpec().name;
  }
  return false;
}

Result<std::string> WorkerModulePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  // readlink writes no terminating null, so the string is built from the returned length.
  std::string exe(buf, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return Fail("the executable's path is not absolute: " + exe);
  // The slash is kept: an executable /opt/bin/x gives /opt/bin/ followed by the module's file
  // name.
  return exe.substr(0, slash + 1) + KV_WORKER_MODULE_FILE;
}

Result<UniqueFd> OpenWorkerModule(const std::string& path, uid_t exe_owner) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return Fail("the worker module " + path +
                  " is missing; it is built and installed beside the executable");
    }
    return Fail(PathError("open", path, errno));
  }
  // The checks ask the open descriptor, not the path, so they describe the very file that the
  // caller will load.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  // A directory can be opened read-only without error, so the file type needs its own check.
  if (!S_ISREG(st.st_mode)) return Fail("refusing the worker module " + path + ": not a file");
  if (st.st_uid != 0 && st.st_uid != exe_owner) {
    return Fail("refusing the worker module " + path + ": owned by uid " +
                std::to_string(st.st_uid) + ", neither root nor the executable's owner");
  }
  // Mode 0664 fails on the group bit and 0646 on the others bit; the owner's own write bit is
  // allowed.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail("refusing the worker module " + path + ": writable by group or others");
  }
  return fd;
}

namespace {

Result<WorkerModuleEntry> LoadWorkerModuleEntry() {
  KV_ASSIGN_OR_RETURN(std::string path, WorkerModulePath());
  struct stat exe;
  if (::stat("/proc/self/exe", &exe) != 0) {
    return Fail(PathError("stat", "/proc/self/exe", errno));
  }
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenWorkerModule(path, exe.st_uid));
  // Loaded through the descriptor that was checked, so the file cannot be
  // swapped between the check and the load. The module keeps its symbols to
  // itself; only the entry is looked up.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd.get());
  // RTLD_NOW makes an unresolved function symbol fail here, where it can be reported, rather than
  // at its first call inside the module.
  void* handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail("cannot load the worker module " + path + ": " + (why ? why : "unknown error"));
  }
  void* entry = ::dlsym(handle, kWorkerModuleEntry);
  if (entry == nullptr) {
    return Fail("the worker module " + path + " has no entry " + kWorkerModuleEntry);
  }
  // The handle is not closed, because the returned pointer is valid only while the module stays
  // loaded.
  return reinterpret_cast<WorkerModuleEntry>(entry);
}

}  // namespace

int RunWorkerModule(int argc, char** argv) {
  auto entry = LoadWorkerModuleEntry();
  if (!entry) {
    std::cerr << "Error: " << entry.error().message() << "\n" << std::flush;
    return 1;
  }
  return (*entry)(argc, argv);
}

}  // namespace korvanth::cmd
