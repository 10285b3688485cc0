/*
 * Resolves the paths a job names against a base directory and refuses those that break the rules.
 * ConfineJobPaths passes the fields one by one to ResolveJobPath, which first works on the text
 * alone and then lets WalkBelowRoot look at the real directories. The job's directory has to be
 * resolved before its output and error files, because they are taken relative to it. The first
 * refusal ends the work and is returned to the caller.
 */
#include "worker/hpctools/job_paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/fileio.h"
#include "util/filepath.h"
#include "util/text.h"
#include "worker/workdir/secure_fs.h"

namespace korvanth::worker::hpctools {

namespace filepath = util::filepath;

namespace {

// Puts the field first and then the value as the caller wrote it, not its resolved form, so the
// message points at the input to change.
Error Refused(std::string_view field, std::string_view value, std::string_view why) {
  return Error(fmt::format("{} {} {}", field, Quote(std::string(value)), why));
}

// The components below the root, one at a time without following a link:
// the scheduler resolves the same path later, so a link there would take it
// elsewhere than what was checked. Where a component does not exist the walk
// ends: the job creates what follows. A root that does not exist on this
// host (the files live on another, reached through an executor) leaves the
// lexical checks alone.
Status WalkBelowRoot(const std::string& root, const std::vector<std::string>& parts,
                     std::string_view field, std::string_view value) {
  // O_PATH gives a handle for lookups without needing read permission on the directory.
  UniqueFd cur(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) {
    if (errno == ENOENT) return {};
    return Fail(Refused(field, value, fmt::format("cannot be checked: {}", std::strerror(errno))));
  }
  // Path so far relative to the root, used only in messages.
  std::string walked;
  for (size_t i = 0; i < parts.size(); ++i) {
    walked = walked.empty() ? parts[i] : walked + "/" + parts[i];
    // Looked up from the parent's open descriptor rather than by full path, so renaming a
    // directory already passed cannot divert the rest of the walk.
    auto next = workdir::SecureOpenChild(cur.get(), parts[i], O_PATH);
    if (!next) {
      if (next.error().Is(kErrNotExist)) return {};
      return Fail(Refused(
          field, value,
          fmt::format("cannot be checked at {}: {}", Quote(walked), next.error().message())));
    }
    struct stat st {};
    if (::fstat(next->get(), &st) != 0) {
      return Fail(
          Refused(field, value,
                  fmt::format("cannot be checked at {}: {}", Quote(walked), std::strerror(errno))));
    }
    // Applies to the last component as well: "out" is refused just like "out/passwd" when "out" is
    // a link.
    if (S_ISLNK(st.st_mode)) {
      return Fail(Refused(field, value,
                          fmt::format("passes through the symbolic link {}; give the path it "
                                      "stands for inside the work directory",
                                      Quote(walked))));
    }
    // In "job.sh/x" the file job.sh has a component after it and is refused; as the last component
    // it would pass.
    if (i + 1 < parts.size() && !S_ISDIR(st.st_mode)) {
      return Fail(Refused(field, value, fmt::format("names {} as a directory", Quote(walked))));
    }
    cur = std::move(*next);
  }
  return {};
}

}  // namespace

Result<std::string> ResolveJobPath(const JobPathRules& rules, std::string_view field,
                                   std::string_view value, std::string_view base) {
  // A view can carry a NUL, but C calls such as open stop at it, so "a\0b" would be used as "a".
  if (value.find('\0') != std::string_view::npos) {
    return Fail(Refused(field, value, "holds a NUL character"));
  }
  // "host:path" names a file on another host for some schedulers.
  if (value.find(':') != std::string_view::npos) {
    return Fail(Refused(field, value, "holds ':', which a scheduler may read as a host name"));
  }
  if (rules.root.empty()) return std::string(value);
  const std::string root = filepath::Clean(rules.root);
  // Cleaning comes before the prefix test so that ".." is already worked out: with root "/t" and
  // base "/t/runs/r1", "../../../x" becomes "/x" and is refused.
  const std::string absolute = filepath::Clean(
      filepath::IsAbs(value) ? value : filepath::Join({std::string(base), std::string(value)}));
  if (!filepath::HasPathPrefix(absolute, root)) {
    return Fail(
        Refused(field, value, fmt::format("is outside the task's work directory {}", Quote(root))));
  }
  // Asked before the walk, so a hidden path is refused without being opened.
  if (rules.hidden && rules.hidden(absolute)) {
    return Fail(Refused(field, value, "is not accessible"));
  }
  // The root itself has no components below it to walk.
  if (absolute != root) {
    auto rel = filepath::Rel(root, absolute);
    if (!rel) return Fail(Refused(field, value, rel.error().message()));
    auto parts = workdir::SecureWorkdirComponents(*rel);
    if (!parts) return Fail(Refused(field, value, parts.error().message()));
    KV_RETURN_IF_ERROR(WalkBelowRoot(root, *parts, field, value));
  }
  return absolute;
}

Status ConfineJobPaths(hpc::HPCJobSpec& spec, const JobPathRules& rules,
                       std::string_view call_workdir) {
  if (rules.root.empty()) return {};
  const std::string base =
      call_workdir.empty() ? filepath::Clean(rules.root) : std::string(call_workdir);
  // Overwrites the field with its resolved path. When a later field is refused, the earlier ones
  // keep their new values, so a spec that failed may be partly converted.
  auto confine = [&](std::string& value, std::string_view field, std::string_view from) -> Status {
    if (value.empty()) return {};
    KV_ASSIGN_OR_RETURN(value, ResolveJobPath(rules, field, value, from));
    return {};
  };
  KV_RETURN_IF_ERROR(confine(spec.work_dir, "work_dir", base));
  if (!spec.script_inline) KV_RETURN_IF_ERROR(confine(spec.script, "script", base));
  // Reads work_dir after it was resolved above: with "data" there, "o.txt" lands in the data
  // directory, not beside it.
  const std::string job_dir = spec.work_dir.empty() ? base : spec.work_dir;
  KV_RETURN_IF_ERROR(confine(spec.output_path, "output_path", job_dir));
  KV_RETURN_IF_ERROR(confine(spec.error_path, "error_path", job_dir));
  return {};
}

Result<std::string> RelativeToRoot(const JobPathRules& rules, std::string_view absolute) {
  // The root is cleaned as in ResolveJobPath, so it matches the form of the paths returned there.
  return filepath::Rel(filepath::Clean(rules.root), absolute);
}

}  // namespace korvanth::worker::hpctools
