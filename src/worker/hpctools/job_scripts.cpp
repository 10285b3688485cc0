/*
 * Rewrites a submit plan so that the job runs after a rendered prelude, inside a container image,
 * or both. ComposeSubmitPlan looks up the scheduler's script rules, renders the prelude and lets a
 * Composer edit a copy of the plan, either by changing inline script text or by pointing the plan
 * at newly written wrapper files. Each write goes through WriteHPCScriptTo, which records the path
 * in a list shared by the whole composition. GeneratedJobFiles later holds such paths per job
 * until they are removed.
 */
#include "worker/hpctools/job_scripts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "hpc/drivers/table.h"
#include "shellcmd/quote.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/logging/logger.h"
#include "util/text.h"

namespace korvanth::worker::hpctools {

namespace {

constexpr std::string_view kScriptDir = "pipeline/hpc";
// Used for the directories as well as the files, so both carry the execute bit; the wrapper tail
// runs a script directly only when that bit is set.
constexpr mode_t kScriptMode = 0755;

// The tail of a wrapper that repeats the script's header: run the wrapped
// script directly when it is executable, else through its "#!" interpreter,
// else with bash.
constexpr std::string_view kHeaderWrapperTail[] = {
    "if [[ -x \"$original\" ]]; then",
    "  exec \"$original\"",
    "fi",
    "first_line=",
    "IFS= read -r first_line < \"$original\" || true",
    "if [[ \"$first_line\" == '#!'* ]]; then",
    "  shebang=${first_line#\\#!}",
    "  read -r -a interpreter <<< \"$shebang\"",
    "  if (( ${#interpreter[@]} > 0 )); then",
    "    exec \"${interpreter[@]}\" \"$original\"",
    "  fi",
    "fi",
    "exec bash \"$original\"",
};

// What the scheduler of a job request needs of the scripts around its job;
// nothing for a type without a driver.
struct ScriptRules {
  // True when the scheduler does not start the job in its work directory, so the prelude has to
  // change into it.
  bool prelude_enters_work_dir = false;
  // True when a wrapper must carry a copy of the wrapped script's directive lines. It also stops
  // the prelude from being put in front of inline text, where its commands would come before those
  // lines.
  bool wrapper_repeats_header = false;
  // The prefix of the scheduler's directive lines ("#SBATCH", ...).
  std::string_view directive;
};

// An unknown scheduler type yields the default rules: no directory change, no repeated header and
// an empty directive, for which HeaderDirectives collects nothing.
ScriptRules RulesFor(std::string_view scheduler_type) {
  std::shared_ptr<const hpc::SchedulerDriver> driver =
      hpc::drivers::Shared(hpc::NormalizeSchedulerType(scheduler_type));
  if (!driver) return {};
  return {driver->PreludeEntersWorkDir(), driver->WrapperRepeatsScriptHeader(),
          driver->SubmitOptions().directive};
}

// Inline modes carry the script text in the plan's content, while file modes carry a path. A mode
// in neither group is refused by Merge and Containerize.
bool IsInline(std::string_view mode) {
  return mode == hpc::kDeliveryHeredoc || mode == hpc::kDeliveryWrapArg;
}
bool IsFile(std::string_view mode) {
  return mode == hpc::kDeliveryPositional || mode == hpc::kDeliveryStdinRedirect;
}

// Returns 6 random bytes as 12 hex digits. Each byte is padded to two digits, so 0x0a gives "0a"
// and the length stays fixed.
Result<std::string> RandomScriptToken() {
  unsigned char raw[6];
  size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from the bytes already filled.
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Wrap("generate hpc script token", ErrnoError(errno)));
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// The directive header of a script text.
std::vector<std::string> HeaderDirectives(std::string_view content, std::string_view directive) {
  std::string text;
  text.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    // Turns CRLF into LF so that directives from a file with Windows line ends are copied without
    // the carriage return. A carriage return not followed by a line feed stays.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text += content[i];
  }
  std::vector<std::string> out;
  size_t start = 0;
  // Setting start to end + 1 ends the loop after a last line without a line feed: for "ab", end is
  // 2 and start becomes 3, past the size of 2.
  for (size_t line_no = 0; start <= text.size(); ++line_no) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line_no == 0 && line.starts_with("#!")) continue;
    std::string trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    // Every string starts with the empty string, so without the first test an empty directive
    // would collect commands too. The untrimmed line is compared, which leaves an indented
    // directive to the comment test below.
    if (!directive.empty() && line.starts_with(directive)) {
      // A carriage return can still be here when the text ends in one without a line feed, or when
      // a line ended in two of them.
      if (line.ends_with('\r')) line.pop_back();
      out.push_back(std::move(line));
      continue;
    }
    if (trimmed.starts_with('#')) continue;
    break;
  }
  return out;
}

// One composition: the writer, the job's scheduler's script rules, and the
// texts of the files it wrote, so a wrapper of a file just generated copies
// its header without reading it back.
class Composer {
 public:
  Composer(const Context& ctx, sandbox::WorkdirDispatcher* dispatcher,
           std::vector<std::string>* written, ScriptRules rules)
      : writer_{&ctx, dispatcher, written}, rules_(rules) {}

  // Remembers the text under its new path only once the write succeeded, so Directives can answer
  // for that path from memory.
  Result<std::string> Write(const std::string& dir, std::string_view pattern, std::string content) {
    KV_ASSIGN_OR_RETURN(std::string path, WriteHPCScriptTo(writer_, dir, pattern, content));
    texts_[path] = std::move(content);
    return path;
  }

  // Generated files are answered from texts_, which also avoids a local read of a file that was
  // written through the dispatcher; other paths are read from the worker's file system.
  Result<std::vector<std::string>> Directives(const std::string& path) {
    if (auto it = texts_.find(path); it != texts_.end()) {
      return HeaderDirectives(it->second, rules_.directive);
    }
    return ScriptHeaderDirectives(path, rules_.directive);
  }

  Result<std::string> WritePayload(const std::string& workdir, std::string_view content) {
    if (workdir.empty()) return Fail("workdir is required to render hpc payload script");
    return Write(filepath::Join({workdir, kScriptDir}), "payload-*", std::string(content));
  }

  // Writes a script that runs the prelude and then hands over to script_path. With an empty
  // workdir the wrapper goes beside the script: /data/run.sh gives
  // /data/pipeline/hpc/submit-<token>.sh. A base that is empty or "." is refused.
  Result<std::string> WriteWrapper(const std::string& workdir, const std::string& script_path,
                                   std::string_view prelude, bool repeat_header) {
    std::string base = workdir.empty() ? filepath::Dir(script_path) : workdir;
    if (base.empty() || base == ".")
      return Fail("workdir is required to render hpc wrapper script");
    std::string text = "#!/usr/bin/env bash\n";
    if (repeat_header) {
      KV_ASSIGN_OR_RETURN(std::vector<std::string> directives, Directives(script_path));
      // The directives must stand above "set -euo pipefail", because the header ends at the first
      // command.
      for (const std::string& d : directives) text += d + "\n";
    }
    text += "set -euo pipefail\n";
    if (!prelude.empty()) text += std::string(prelude) + "\n";
    if (repeat_header) {
      // Defines the shell variable that each branch of kHeaderWrapperTail reads; the quoting keeps
      // a path with spaces in one piece.
      text += "original=" + shellcmd::QuoteArg(script_path) + "\n";
      for (std::string_view line : kHeaderWrapperTail) text += std::string(line) + "\n";
    } else {
      text += "exec bash " + shellcmd::QuoteArg(script_path) + "\n";
    }
    return Write(filepath::Join({base, kScriptDir}), "submit-*.sh", std::move(text));
  }

  // Unlike WriteWrapper, this takes a complete command line and inserts it without quoting.
  // wrapped_path serves only as the source of the directive header, and an empty one skips the
  // copy.
  Result<std::string> WriteExecWrapper(const std::string& workdir, std::string_view pattern,
                                       std::string_view command, bool repeat_header,
                                       const std::string& wrapped_path) {
    if (workdir.empty()) return Fail("workdir is required to render hpc wrapper script");
    std::string text = "#!/usr/bin/env bash\n";
    if (repeat_header && !wrapped_path.empty()) {
      KV_ASSIGN_OR_RETURN(std::vector<std::string> directives, Directives(wrapped_path));
      for (const std::string& d : directives) text += d + "\n";
    }
    text += "set -euo pipefail\n";
    text += "exec " + std::string(command) + "\n";
    return Write(filepath::Join({workdir, kScriptDir}), pattern, std::move(text));
  }

  // Puts the prelude in front of the job. Inline text is edited in place when the scheduler allows
  // it; otherwise the plan ends up pointing at a wrapper file.
  Result<ComposedSubmitPlan> Merge(const hpc::SubmitPlan& plan, std::string_view prelude,
                                   const std::string& stage_workdir) {
    ComposedSubmitPlan out{plan, std::string(kPreludeNote), {}};
    hpc::ScriptDelivery& d = out.plan.script;
    if (IsInline(d.mode)) {
      if (prelude.empty()) return out;
      // Prepending would push the job's directives below the prelude's commands. The text
      // therefore becomes a payload file, and the wrapper around it copies the directives to its
      // own head.
      if (rules_.wrapper_repeats_header) {
        KV_ASSIGN_OR_RETURN(std::string payload, WritePayload(stage_workdir, d.content));
        KV_ASSIGN_OR_RETURN(std::string wrapper,
                            WriteWrapper(stage_workdir, payload, prelude, true));
        // The job is now a file, so the mode changes with the path, and the content and marker of
        // the inline form are cleared.
        d.mode = std::string(hpc::kDeliveryPositional);
        d.path = wrapper;
        d.content.clear();
        d.marker.clear();
        return out;
      }
      d.content = std::string(prelude) + "\n" + d.content;
      return out;
    }
    if (IsFile(d.mode)) {
      KV_ASSIGN_OR_RETURN(
          d.path, WriteWrapper(stage_workdir, d.path, prelude, rules_.wrapper_repeats_header));
      return out;
    }
    return Fail(fmt::format("unknown script delivery mode {}", Quote(d.mode)));
  }

  // Replaces the job with the container resolver's command for running it. An inline job stays
  // inline with new content, while a file job gets a further wrapper that executes the command.
  Result<ComposedSubmitPlan> Containerize(const hpc::HPCJobSpec& spec, std::string_view prelude,
                                          const env::ContainerResolver& container,
                                          const hpc::SubmitPlan& plan,
                                          const sandbox::ExecutionContext& exec_ctx) {
    ComposedSubmitPlan out{plan, "", {}};
    hpc::ScriptDelivery& d = out.plan.script;
    // Has to be built before the delivery is changed below, since it reads the original content or
    // path.
    std::string command = RuntimeCommand(prelude, d);
    std::string cwd = spec.work_dir.empty() ? exec_ctx.workdir : spec.work_dir;
    env::ExecOptions options;
    options.workdir = cwd;
    options.home_dir = exec_ctx.home_dir;
    auto wrapped = container.Wrap(command, options);
    if (!wrapped) return Fail(Error::Wrap("container wrap", wrapped.error()));
    out.note = fmt::format("job script executes via container image {} using {}",
                           Quote(container.ImageRef()), Quote(container.Bin()));
    if (IsInline(d.mode)) {
      d.content = *wrapped;
      return out;
    }
    if (IsFile(d.mode)) {
      // d.path still names the script being wrapped here, so its directives are copied; only
      // afterwards does the plan switch to the new wrapper.
      KV_ASSIGN_OR_RETURN(std::string wrapper,
                          WriteExecWrapper(cwd, "submit-container-*.sh", *wrapped,
                                           rules_.wrapper_repeats_header, d.path));
      d.path = wrapper;
      out.note += fmt::format("; generated wrapper {}", Quote(wrapper));
      return out;
    }
    return Fail(fmt::format("unknown script delivery mode {}", Quote(d.mode)));
  }

  // Builds the shell text to run inside the image. For prelude P and a script file S the result is
  // P, a line feed, then "exec bash S"; inline content follows the prelude as it is. For an
  // unknown mode the result does not matter, because Containerize ends in an error.
  static std::string RuntimeCommand(std::string_view prelude, const hpc::ScriptDelivery& d) {
    std::string head = prelude.empty() ? "" : std::string(prelude) + "\n";
    if (IsInline(d.mode)) return head + d.content;
    if (IsFile(d.mode)) return head + "exec bash " + shellcmd::QuoteArg(d.path);
    return d.content;
  }

 private:
  ScriptWriter writer_;
  ScriptRules rules_;
  std::map<std::string, std::string> texts_;
};

}  // namespace

const env::ContainerResolver* GetContainerResolver(const env::Resolver* resolver) {
  const auto* container = dynamic_cast<const env::ContainerResolver*>(resolver);
  if (container == nullptr || container->ImageRef().empty()) return nullptr;
  return container;
}

// The order of the lines matters: exports come after the profile so that the job's values override
// those it sets, and modules load last so that they see the exports and the work directory.
std::string RenderHPCJobPrelude(const hpc::HPCJobSpec& spec) {
  std::vector<std::string> lines;
  // "|| true" keeps a failing profile from ending a wrapper that runs under "set -e".
  if (!spec.modules.empty()) lines.emplace_back("source /etc/profile >/dev/null 2>&1 || true");
  for (const auto& [key, value] : spec.environment) {  // std::map: byte order
    lines.push_back(fmt::format("export {}={}", key, shellcmd::QuoteArg(value)));
  }
  // Trimming only decides whether a directory was given; the value itself is passed on untrimmed.
  // The explicit exit is needed for inline scripts, which get no "set -e" from Merge.
  if (RulesFor(spec.scheduler_type).prelude_enters_work_dir && !TrimSpace(spec.work_dir).empty()) {
    lines.push_back("cd -- " + shellcmd::QuoteArg(spec.work_dir) + " || exit 1");
  }
  for (const std::string& module : spec.modules) {
    lines.push_back("module load " + shellcmd::QuoteArg(module));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Result<std::vector<std::string>> ScriptHeaderDirectives(const std::string& path,
                                                        std::string_view directive) {
  KV_ASSIGN_OR_RETURN(std::string content, util::ReadFile(path));
  return HeaderDirectives(content, directive);
}

Result<std::string> WriteHPCScriptTo(const ScriptWriter& writer, const std::string& dir,
                                     std::string_view pattern, std::string_view content) {
  const Context& ctx = writer.ctx != nullptr ? *writer.ctx : Context::Background();
  if (writer.dispatcher != nullptr) {
    // Made on the side where the file is written, as the task's user: a
    // directory the worker made for itself may not be writable by that user.
    if (Status st = writer.dispatcher->MkdirAll(ctx, dir, kScriptMode); !st) {
      return Fail(Error::Wrap("write hpc script via executor", st.error()));
    }
  } else {
    KV_RETURN_IF_ERROR(util::MkdirAll(dir, kScriptMode));
  }
  KV_ASSIGN_OR_RETURN(std::string token, RandomScriptToken());
  std::string name;
  if (pattern.find('*') == std::string_view::npos) {
    name = std::string(pattern) + token;
  } else {
    // Every "*" gets the same token: "submit-*.sh" with token 0a1b2c3d4e5f becomes
    // "submit-0a1b2c3d4e5f.sh".
    for (char c : pattern) {
      if (c == '*') {
        name += token;
      } else {
        name += c;
      }
    }
  }
  std::string path = filepath::Join({dir, name});
  if (writer.dispatcher != nullptr) {
    if (Status st = writer.dispatcher->WriteFile(ctx, path, content, kScriptMode); !st) {
      return Fail(Error::Wrap("write hpc script via executor", st.error()));
    }
  } else {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kScriptMode));
    if (fd.get() < 0) return Fail(PathError("open", path, errno));
    // Recorded as soon as the file exists, so the caller can also remove a partly written one if
    // the write or the chmod fails.
    if (writer.written != nullptr) writer.written->push_back(path);
    KV_RETURN_IF_ERROR(util::WriteAll(fd.get(), content, path));
    // The mode given to open is reduced by the process umask: with umask 077, 0755 would become
    // 0700. fchmod sets the full mode regardless.
    if (::fchmod(fd.get(), kScriptMode) != 0) return Fail(PathError("chmod", path, errno));
    return path;
  }
  if (writer.written != nullptr) writer.written->push_back(path);
  return path;
}

Result<ComposedSubmitPlan> ComposeSubmitPlan(const Context& ctx, const hpc::HPCJobSpec& spec,
                                             const env::ContainerResolver* container,
                                             const hpc::SubmitPlan* plan,
                                             sandbox::WorkdirDispatcher* dispatcher,
                                             const sandbox::ExecutionContext& exec_ctx,
                                             std::vector<std::string>* written) {
  if (plan == nullptr) return Fail("nil submit plan");
  std::vector<std::string> local;
  std::vector<std::string>* files = written != nullptr ? written : &local;
  // The caller's list may already hold paths from earlier work. With two entries present, first is
  // 2 and the result's generated list starts at the third.
  const size_t first = files->size();
  const ScriptRules rules = RulesFor(spec.scheduler_type);
  Composer composer(ctx, dispatcher, files, rules);
  const std::string prelude = RenderHPCJobPrelude(spec);
  // Fills the generated list on success only; after a failure the paths are found in the caller's
  // list alone.
  auto finish = [&](Result<ComposedSubmitPlan> r) -> Result<ComposedSubmitPlan> {
    if (r) r->generated.assign(files->begin() + static_cast<std::ptrdiff_t>(first), files->end());
    return r;
  };
  if (container == nullptr && prelude.empty()) return ComposedSubmitPlan{*plan, "", {}};
  // Merge comes first so that each later wrapper can copy the directives from the one before. An
  // inline job with a container thus yields three files: the payload, the submit wrapper that runs
  // it, and the container wrapper that runs the submit wrapper inside the image.
  if (rules.wrapper_repeats_header && !prelude.empty()) {
    auto merged = composer.Merge(*plan, prelude, exec_ctx.workdir);
    if (!merged || container == nullptr) return finish(std::move(merged));
    // The merged wrapper already runs the prelude; inside the image it runs
    // there, so the container command must not run it a second time.
    auto contained = composer.Containerize(spec, "", *container, merged->plan, exec_ctx);
    if (contained) contained->note = merged->note + "; " + contained->note;
    return finish(std::move(contained));
  }
  if (container != nullptr) {
    return finish(composer.Containerize(spec, prelude, *container, *plan, exec_ctx));
  }
  return finish(composer.Merge(*plan, prelude, exec_ctx.workdir));
}

// Repeated calls for one job append to its list. An empty list creates no entry.
void GeneratedJobFiles::Adopt(std::string_view job_id, std::vector<std::string> files) {
  if (files.empty()) return;
  std::lock_guard lock(mu_);
  auto& kept = by_job_[std::string(job_id)];
  kept.insert(kept.end(), files.begin(), files.end());
}

void GeneratedJobFiles::Release(const Context& ctx, std::string_view job_id) {
  std::vector<std::string> files;
  {
    // The list is taken out and its entry erased in one locked step, so concurrent releases of a
    // job cannot both get its files. The removal itself runs after the unlock, and slow file
    // operations do not hold up other jobs.
    std::lock_guard lock(mu_);
    auto it = by_job_.find(job_id);
    if (it == by_job_.end()) return;
    files = std::move(it->second);
    by_job_.erase(it);
  }
  Remove(ctx, files);
}

// Goes on to the next file after a failure. In the worker's own file system a file that is already
// gone counts as removed. The lock is not needed, as the job table is not touched.
void GeneratedJobFiles::Remove(const Context& ctx, const std::vector<std::string>& files) const {
  for (const std::string& path : files) {
    Status st;
    if (dispatcher_) {
      st = dispatcher_->RemoveAll(ctx, path);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      st = Fail(PathError("remove", path, errno));
    }
    if (!st) {
      util::logging::Root()->Warnw("remove generated hpc job script failed", "path", path, "error",
                                   st.error().message());
    }
  }
}

// Returns a copy, which stays valid when the job is released later.
std::vector<std::string> GeneratedJobFiles::Files(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  auto it = by_job_.find(job_id);
  return it == by_job_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace korvanth::worker::hpctools
