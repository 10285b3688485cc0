/*
 * Runs one command in a user's work directory under the sandbox and reports its exit code and
 * output. ExecWorkdirCommand drives the sequence: it creates the directory, builds the command
 * line and the sandbox options, adds masks over hidden paths and other users' directories, and
 * attaches the reviewer and environment resolver. The command then runs either in this process or,
 * when the call carries executor operations, through a dispatcher after a review here. Policy
 * paths from the request are resolved against the root before they reach the options. A scratch
 * directory made for the run is removed by a cleanup function that the options carry back.
 */
#include "worker/workdir/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "env/resolver.h"
#include "review/exec_reviewer.h"
#include "review/exec_rules.h"
#include "setup/executor_ops.h"
#include "shellcmd/quote.h"
#include "tools/policy.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/text.h"
#include "worker/workdir/delete.h"
#include "worker/workdir/secure_fs.h"

namespace korvanth::worker::workdir {
namespace fp = util::filepath;
namespace {

// Returns a copy, so nothing done to the sandbox config of one run reaches the shared
// configuration.
std::shared_ptr<const sandbox::Config> SandboxConfigOf(const config::Config* cfg) {
  if (cfg != nullptr && cfg->sandbox) return std::make_shared<sandbox::Config>(*cfg->sandbox);
  return std::make_shared<sandbox::Config>(sandbox::DefaultConfig());
}

std::shared_ptr<util::logging::Logger> LoggerOf(const ExecDeps& deps) {
  return deps.logger ? deps.logger : util::logging::New("worker");
}

// Counts bytes and keeps the beginning of the text; the rest is dropped without a marker.
std::string Truncate(std::string text) {
  if (text.size() > kExecOutputLimit) text.resize(kExecOutputLimit);
  return text;
}

// The limit applies to stdout and stderr separately, so a result can hold up to twice
// kExecOutputLimit of text.
pb::WorkdirExecResult ToResult(const sandbox::CommandResult& r) {
  pb::WorkdirExecResult out;
  out.set_exit_code(static_cast<int32_t>(r.exit_code));
  out.set_stdout(Truncate(r.stdout_text));
  out.set_stderr(Truncate(r.stderr_text));
  return out;
}

// "relative" of a path already known to lie within the absolute root.
Result<std::string> RelativeToRoot(std::string_view abs_root, std::string_view path) {
  return fp::Rel(abs_root, path);
}

// Creates each missing component of `relative` below the root (0700), never
// following a link, and hands back the descriptor of the last one's parent
// and its name, so the clean-up can remove it from where it was made.
struct ScratchDir {
  // An open descriptor keeps naming the same directory even if its path is renamed or replaced
  // during the run.
  UniqueFd parent;
  std::string name;
};
// Walks down one component at a time relative to the directory just opened. For "a/b/c" it makes
// and enters a, then b, makes c, and returns the descriptor of b with the name "c".
Result<ScratchDir> MakeLocalScratch(std::string_view root, std::string_view relative) {
  KV_ASSIGN_OR_RETURN(std::vector<std::string> parts, SecureWorkdirComponents(relative));
  KV_ASSIGN_OR_RETURN(UniqueFd dir, OpenSecureWorkdirRoot(root));
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& c = parts[i];
    // An existing entry is accepted here, since the openat that follows refuses it if it is a file
    // or a link.
    if (::mkdirat(dir.get(), c.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(PathError("mkdir", c, errno));
    }
    // The last component is opened just as a test and closed again, because dir has to stay on its
    // parent.
    if (i + 1 == parts.size()) {
      // Make sure the last one is a directory reached without a link.
      int fd = ::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Fail(PathError("open", c, errno));
      ::close(fd);
      return ScratchDir{std::move(dir), c};
    }
    // O_NOFOLLOW makes a link in the middle of the path fail instead of leading the walk out of
    // the root.
    int fd = ::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", c, errno));
    dir = UniqueFd(fd);
  }
  // Reached only when the list of components is empty.
  return Fail("create scratch path: no components");
}

// A reason from the reviewer takes precedence over an error, so with both present the reason is
// reported. The last message covers a reviewer that returned neither.
Error HookReviewFailure(const sandbox::ReviewOutcome& review) {
  if (review.err && !review.review) return Error("hook review denied: " + review.err->message());
  if (review.review) return Error("hook review denied: " + review.review->reason);
  return Error("hook review denied: empty reviewer result");
}

// The environment resolver of the request, or null for the default one.
Result<std::shared_ptr<const env::Resolver>> BuildWorkdirEnvResolver(
    const pb::SandboxEnvConfig* env_config, const config::Config* cfg,
    const sandbox::Config& sandbox_config) {
  // A missing config, an empty type and "default" all mean the same: a null resolver, which the
  // caller does not install.
  if (env_config == nullptr) return std::shared_ptr<const env::Resolver>{};
  const std::string& type = env_config->type();
  if (type.empty() || type == "default") return std::shared_ptr<const env::Resolver>{};
  env::ResolverConfig rc;
  // Without a configuration rc.env keeps its default value; the resolver is still built from the
  // request's own fields.
  if (cfg != nullptr) {
    std::map<std::string, env::EnvTypeConfig> types;
    for (const auto& [name, t] : cfg->env.AsMap()) {
      types[name] = env::EnvTypeConfig{t.bin, t.module, t.module_init};
    }
    rc.env = std::move(types);
  }
  const auto& fs = sandbox_config.sandbox.filesystem;
  // The directories the sandbox config lists as writable or read-only are handed to the resolver
  // together, the writable ones first.
  rc.bind_dirs = fs.write;
  rc.bind_dirs.insert(rc.bind_dirs.end(), fs.read_only.begin(), fs.read_only.end());
  env::Spec spec{type, env_config->image_ref(), env_config->conda_prefix()};
  KV_ASSIGN_OR_RETURN(std::unique_ptr<env::Resolver> r, env::NewResolver(spec, rc));
  return std::shared_ptr<const env::Resolver>(std::move(r));
}

}  // namespace

// Returns the hidden paths first, then the directories beside the user's own. With users_dir
// "/data/users" holding u1 and u2, and own "/data/users/u1", only "/data/users/u2" is added from
// that directory.
std::vector<std::string> WorkdirCommandMasks(const std::vector<std::string>& hidden_paths,
                                             std::string_view users_dir, std::string_view own) {
  std::vector<std::string> deny;
  // Keeps the first occurrence, so a directory that is both hidden and under users_dir is listed
  // once.
  auto add = [&deny](std::string path) {
    if (std::find(deny.begin(), deny.end(), path) == deny.end()) deny.push_back(std::move(path));
  };
  for (const std::string& p : hidden_paths) {
    if (TrimSpace(p).empty()) continue;
    std::string path = fp::Clean(TrimSpace(p));
    struct stat st {};
    // lstat looks at the entry itself, where stat would already have followed the link. A path
    // that does not exist fails the test and is added as written.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // A mount follows the link, so the mask goes over what it names.
      auto real = tools::FollowExistingLinks(path);
      if (!real) continue;
      path = *real;
    }
    add(std::move(path));
  }
  // Without a users directory there are no neighbours to mask, and the hidden paths are the whole
  // answer.
  if (users_dir.empty()) return deny;
  const std::string users = fp::Clean(users_dir);
  const std::string own_dir = fp::Clean(own);
  DIR* dir = ::opendir(users.c_str());
  if (dir == nullptr) return deny;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = fp::Join({users, name});
    // Both sides went through Clean, so a trailing slash in own does not stop the match. Without
    // this exception the command would lose its own work directory.
    if (path == own_dir) continue;
    struct stat st {};
    // Only directories are users' directories; a mask cannot cover a link.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    add(path);
  }
  ::closedir(dir);
  return deny;
}

// A non-blank command is returned trimmed but otherwise unchanged, and executable and args are
// then ignored. Otherwise the words are quoted one by one and joined with spaces, so an argument
// such as "a b" reaches the program as one word.
Result<std::string> BuildWorkdirExecCommand(const pb::WorkdirExec& exec) {
  std::string command = TrimSpace(exec.command());
  if (!command.empty()) return command;
  std::string executable = TrimSpace(exec.executable());
  if (executable.empty()) return Fail("executable is required when command is not set");
  // Refusing separators means that a program is named for lookup and cannot be picked by a path,
  // be it "./run" or "/bin/sh".
  if (executable.find_first_of("/\\") != std::string::npos) {
    return Fail("executable must be a bare command name");
  }
  std::vector<std::string> words{executable};
  words.insert(words.end(), exec.args().begin(), exec.args().end());
  std::string line;
  for (const std::string& w : words) {
    auto quoted = shellcmd::Quote(w);
    if (!quoted) return Fail(Error::Wrap("quote command argument", quoted.error()));
    if (!line.empty()) line += ' ';
    line += *quoted;
  }
  return line;
}

// Turns a policy entry into an absolute path by its text alone, so the entry need not exist. Under
// root "/w", "a/../b" gives "/w/b", while "../x" and "a/.." are refused as leaving the root or
// naming the root itself.
Result<std::string> ResolveWorkdirExecPolicyPath(std::string_view root, std::string_view path,
                                                 bool allow_absolute) {
  const std::string entry = TrimSpace(path);
  if (entry.empty()) return Fail("policy path is empty");
  // Cleaning comes first so that inner dots are folded before the tests: "a/../../x" becomes
  // "../x" and is caught below.
  const std::string cleaned = fp::Clean(entry);
  if (fp::IsAbs(cleaned)) {
    if (allow_absolute) return cleaned;
    return Fail("absolute policy path is not allowed: " + entry);
  }
  auto escapes = [&] { return Fail("policy path escapes the user workdir: " + entry); };
  // The prefix tested is "../" with its slash, so an ordinary name such as "..data" is still
  // accepted.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return escapes();
  std::error_code ec;
  // A relative root is taken against the process's current directory, since the resulting paths
  // must be absolute.
  std::filesystem::path abs = std::filesystem::absolute(std::string(root), ec);
  if (ec) {
    return Fail(Error::Wrap("resolve user workdir", Error(ec.message())));
  }
  const std::string abs_root = fp::Clean(abs.string());
  std::string joined = fp::Join({abs_root, cleaned});
  // Repeats the test on the joined result, so the answer does not rest on the check of the entry
  // alone.
  auto rel = fp::Rel(abs_root, joined);
  if (!rel || *rel == ".." || rel->starts_with("../")) return escapes();
  return joined;
}

// One bad entry fails the whole list. Duplicates are compared after resolution, so "a" and "./a"
// give one path, and the order of first appearance is kept.
Result<std::vector<std::string>> ResolveWorkdirExecPolicyPaths(
    std::string_view root, const std::vector<std::string>& paths, bool allow_absolute) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    KV_ASSIGN_OR_RETURN(std::string resolved,
                        ResolveWorkdirExecPolicyPath(root, p, allow_absolute));
    if (std::find(out.begin(), out.end(), resolved) == out.end()) out.push_back(resolved);
  }
  return out;
}

// Compares whole path components: "/w/ab" is not within "/w/a", because the relative path is
// "../ab". A root counts as within itself, and an empty list contains nothing.
bool PathWithinWorkdirExecRoots(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    auto rel = fp::Rel(root, path);
    if (!rel) continue;
    if (*rel == "." || (*rel != ".." && !rel->starts_with("../"))) return true;
  }
  return false;
}

Result<WorkdirExecOptions> BuildWorkdirExecOptions(const Context& ctx, const pb::WorkdirExec& exec,
                                                   std::string_view root,
                                                   const std::vector<std::string>& env,
                                                   sandbox::WorkdirDispatcher* dispatcher) {
  WorkdirExecOptions out;
  // Starts as a function that does nothing, so the caller can call cleanup without testing whether
  // a scratch path was asked for.
  out.cleanup = [] {};
  sandbox::ExecOptions& o = out.options;
  o.workdir = std::string(root);
  o.home_dir = std::string(root);
  o.env = env;
  auto list = [](const auto& field) {
    return std::vector<std::string>(field.begin(), field.end());
  };
  KV_ASSIGN_OR_RETURN(o.read_only_paths,
                      ResolveWorkdirExecPolicyPaths(root, list(exec.read_only_paths()), false));
  KV_ASSIGN_OR_RETURN(o.writable_paths,
                      ResolveWorkdirExecPolicyPaths(root, list(exec.writable_paths()), false));
  // Absolute paths are allowed for denials alone: they take access away, whereas the two lists
  // above must stay below the root.
  KV_ASSIGN_OR_RETURN(o.deny_paths,
                      ResolveWorkdirExecPolicyPaths(root, list(exec.deny_paths()), true));
  if (TrimSpace(exec.scratch_path()).empty()) return out;

  auto scratch = ResolveWorkdirExecPolicyPath(root, exec.scratch_path(), false);
  if (!scratch) return Fail(Error::Wrap("invalid scratch path", scratch.error()));
  // With no writable paths in the request, a scratch path is refused here. With writable "tmp", a
  // scratch path of "tmp/s" passes.
  if (!PathWithinWorkdirExecRoots(*scratch, o.writable_paths)) {
    return Fail("scratch path must be within a writable path");
  }
  // TMPDIR is the usual variable by which programs choose their temporary directory, so their
  // files land in the scratch path.
  o.env.push_back("TMPDIR=" + *scratch);
  o.env.push_back("KORVANTH_VALIDATOR_SCRATCH=" + *scratch);

  if (dispatcher != nullptr) {
    if (auto made = dispatcher->MkdirAll(ctx, *scratch, 0700); !made) {
      return Fail(Error::Wrap("create scratch path", made.error()));
    }
    std::string path = *scratch;
    // The background context lets the removal run after ctx has been cancelled. The lambda holds a
    // bare pointer, so the dispatcher must outlive the cleanup.
    out.cleanup = [dispatcher, path] { (void)dispatcher->RemoveAll(Context::Background(), path); };
    return out;
  }
  // The root was made absolute by the resolution above; the scratch path's
  // relative form below it is what the confined walk takes.
  std::error_code ec;
  const std::string abs_root = fp::Clean(std::filesystem::absolute(std::string(root), ec).string());
  auto rel = RelativeToRoot(abs_root, *scratch);
  if (!rel) return Fail(Error::Wrap("create scratch path", rel.error()));
  auto made = MakeLocalScratch(abs_root, *rel);
  if (!made) return Fail(Error::Wrap("create scratch path", made.error()));
  // std::function needs a copyable callable, and the descriptor inside ScratchDir has a single
  // owner, so the lambda shares it through a pointer.
  auto dir = std::make_shared<ScratchDir>(std::move(*made));
  out.cleanup = [dir] {
    // A failed removal leaves the directory for the next run to reuse.
    (void)RemoveTreeAt(dir->parent.get(), dir->name);
  };
  return out;
}

// Builds a new executor for each call, because ExecWorkdirCommand may set a resolver on it that
// belongs to one request. Without a reviewer_client factory the client stays null and the rules
// are installed all the same.
std::shared_ptr<sandbox::Executor> NewReviewedWorkdirExecutor(const ExecDeps& deps) {
  auto sandbox_config = SandboxConfigOf(deps.config.get());
  auto exec = sandbox::NewExecutor(sandbox_config);
  std::shared_ptr<core::providers::Client> client;
  if (deps.reviewer_client) client = deps.reviewer_client();
  review::InstallExecReview(exec, review::DefaultWorkdirExecRules(sandbox_config),
                            std::move(client));
  return exec;
}

WorkdirExecOutcome ExecWorkdirCommand(const Context& ctx, const ExecDeps& deps,
                                      std::string_view root, const pb::WorkdirExec* exec,
                                      const pb::SandboxEnvConfig* env_config,
                                      std::shared_ptr<executor::Operations> operations) {
  // For failures with no command result to show: the result stays empty and only the status
  // speaks.
  auto fail = [](Error e) { return WorkdirExecOutcome{{}, Fail(std::move(e))}; };
  if (exec == nullptr) return fail(Error("exec is required"));

  // Declared before the cleanup guard below and so destroyed after it, which keeps the pointer
  // held by the scratch removal valid.
  std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher;
  if (operations) dispatcher = setup::NewExecutorWorkdirDispatcher(operations, root);
  if (dispatcher) {
    // When there is an executor, the directory is made through it; otherwise the worker makes it
    // directly.
    if (auto made = dispatcher->MkdirAll(ctx, root, 0755); !made) {
      return fail(Error::Wrap("create workdir", made.error()));
    }
  } else if (auto made = MkdirAll(std::string(root), 0755); !made) {
    return fail(Error::Wrap("create workdir", made.error()));
  }

  auto command = BuildWorkdirExecCommand(*exec);
  if (!command) return fail(command.error());
  const std::vector<std::string> env =
      deps.config ? deps.config->ExecEnvList() : std::vector<std::string>{};
  auto built = BuildWorkdirExecOptions(ctx, *exec, root, env, dispatcher.get());
  if (!built) return fail(built.error());
  // From here on every return runs the cleanup, including a refused review or a failed resolver,
  // so the scratch directory does not outlast the call on those paths.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{std::move(built->cleanup)};
  sandbox::ExecOptions& options = built->options;
  // The masks are added after the request's own paths were resolved, because they are the worker's
  // absolute paths and not entries of the request.
  for (std::string& p : WorkdirCommandMasks(deps.hidden_paths, deps.users_dir, root)) {
    options.deny_paths.push_back(std::move(p));
  }
  // A time-out of zero or less leaves the default of ExecOptions in place.
  if (exec->timeout_seconds() > 0) options.timeout = std::chrono::seconds(exec->timeout_seconds());

  std::shared_ptr<sandbox::Executor> reviewed = NewReviewedWorkdirExecutor(deps);
  auto resolver = BuildWorkdirEnvResolver(env_config, deps.config.get(), *reviewed->config());
  if (!resolver) return fail(resolver.error());
  if (*resolver) reviewed->SetEnvResolver(*resolver);
  // A user's command of the shared data root runs as the worker's own
  // account; only the sandbox keeps it from the other users' files and
  // from their /tmp, so it never runs without one.
  const bool shared_root = !operations && !deps.users_dir.empty();
  // Checked before anything is run, so a missing sandbox stops the command instead of letting it
  // start without one.
  if ((exec->require_isolation() || shared_root) && !reviewed->ProvidesIsolation()) {
    return fail(Error("required execution isolation is unavailable"));
  }

  sandbox::RunOutcome run;
  if (operations) {
    // The command will run in another process, so this executor is asked for the verdict only, and
    // DispatchRun does the running.
    sandbox::ReviewOutcome review =
        reviewed->ReviewOnly(ctx, *command, sandbox::DispatchedReviewOptions(options));
    // Only an explicit allow goes on; an error, a missing review or another decision all refuse
    // the command.
    if (review.err || !review.review || review.review->decision != sandbox::Decision::kAllow) {
      return fail(HookReviewFailure(review));
    }
    run = setup::NewExecutorCommandDispatcher(operations)->DispatchRun(ctx, *command, options);
  } else {
    run = reviewed->Run(ctx, *command, options);
  }

  auto log = LoggerOf(deps);
  const std::string workdir(root);
  // Without a result there is no exit code or output to pass on, so the error is the whole
  // outcome, with a fixed text if even that is missing.
  if (!run.result) {
    Error err = run.err ? *run.err : Error("exec returned no result");
    log->Errorw("workdir exec nil result", "component", "worker", "command", *command, "workdir",
                workdir, "error", err.message());
    return fail(err);
  }
  // The result is filled before the status is judged, so a command that failed still returns its
  // output and exit code.
  WorkdirExecOutcome out{ToResult(*run.result), {}};
  const sandbox::CommandResult& r = *run.result;
  // The first matching cause wins. Cancellation comes first because it can also produce an error
  // or a non-zero exit; a run marked as timed out is left to the branches below, so that it is not
  // reported as cancelled.
  if (auto ctx_err = ctx.Err(); ctx_err && !r.timed_out) {
    out.status = Fail(Error::Wrap("command canceled", *ctx_err));
  } else if (run.err && sandbox::IsDenied(*run.err)) {
    const std::string text = TrimSpace(r.stderr_text);
    log->Warnw("workdir exec denied", "component", "worker", "command", *command, "workdir",
               workdir, "stderr", text);
    // The message is what the command printed, and the denial is kept as its cause.
    out.status = Fail(Error::WithCauses(text, {*run.err}));
  } else if (run.err) {
    out.status = Fail(Error::Wrap("execute command", *run.err));
  } else if (r.timed_out) {
    out.status = Fail("command timed out");
  } else if (r.exit_code != 0) {
    std::string text = TrimSpace(r.stderr_text);
    // Programs may fail silently: exit code 3 with blank stderr gives "command exited with code
    // 3".
    if (text.empty()) text = "command exited with code " + std::to_string(r.exit_code);
    log->Warnw("workdir exec non-zero exit", "component", "worker", "command", *command, "workdir",
               workdir, "exit_code", r.exit_code, "stderr", text);
    out.status = Fail(std::move(text));
  }
  return out;
}

// The exec result is stored in the response whatever the status, and success is set only when the
// status is good, so a caller can read the output of a failed command. A request without an exec
// part is passed on as null and refused there.
OperationHandler NewExecHandler(ExecDeps deps) {
  return [deps = std::move(deps)](const OperationCall& call, pb::WorkdirResponse& out) -> Status {
    const pb::WorkdirExec* exec = call.request.has_exec() ? &call.request.exec() : nullptr;
    const pb::SandboxEnvConfig* env =
        call.request.has_sandbox_env_config() ? &call.request.sandbox_env_config() : nullptr;
    WorkdirExecOutcome got =
        ExecWorkdirCommand(call.ctx, deps, call.workdir.path, exec, env, call.operations);
    *out.mutable_exec_result() = std::move(got.result);
    if (got.status) out.set_success(true);
    return got.status;
  };
}

}  // namespace korvanth::worker::workdir
