/*
 * Runs one work-directory request from its deadline check to its log records. HandleSync sets the
 * deadline, resolves the directory and calls Execute, which starts an executor if one is
 * configured, checks the plan revision, takes the mutation lock, creates the directory and calls
 * Dispatch. Dispatch checks the hidden paths, takes on the account's credentials where the work is
 * done in this process, and picks the code by the operation's table row. Errors travel back as a
 * Status, which HandleSync turns into a failure response. The hidden roots are computed once, at
 * construction, and copied into each request's environment.
 */
#include "worker/workdir/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "setup/executor_ops.h"
#include "tools/policy.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/scope.h"
#include "util/text.h"
#include "worker/workdir/copy.h"
#include "worker/workdir/download.h"
#include "worker/workdir/exec.h"
#include "worker/workdir/list.h"
#include "worker/workdir/operation/operation.h"

namespace korvanth::worker::workdir {
namespace {

namespace ops = operation;

// A request without an operation counts as unguarded here; Dispatch refuses it later.
bool IsGuardedOperation(const pb::WorkdirRequest& request) {
  const ops::Operation* row = ops::OperationOf(request);
  return row != nullptr && row->guard == ops::Guard::kPlanRevision;
}

// The values are given by position, so their order must follow that of RequestIdentity.
RequestIdentity IdentityOf(const pb::WorkdirRequest& request) {
  return RequestIdentity{request.request_id(),      request.user_id(),
                         request.linux_username(),  request.ssh_username(),
                         request.ssh_private_key(), request.ssh_key_fingerprint()};
}

// The common attributes of a request's log records.
std::vector<util::logging::LogValue> RequestAttrs(const pb::WorkdirRequest& request) {
  // The list is flat, with each key followed by its value, so anything appended must come in
  // pairs. The helper below drops the key together with an empty value to keep that pairing.
  std::vector<util::logging::LogValue> attrs{"component", "worker"};
  auto add = [&](std::string_view key, std::string value) {
    if (value.empty()) return;
    attrs.emplace_back(key);
    attrs.emplace_back(std::move(value));
  };
  add("request_id", TrimSpace(request.request_id()));
  add("user_id", TrimSpace(request.user_id()));
  add("operation", OperationName(request));
  add("relative_path", RequestRelativePath(request));
  return attrs;
}

std::string ResponseResultName(const pb::WorkdirResponse& response) {
  switch (response.result_case()) {
    case pb::WorkdirResponse::kCopyFileResult:
      return "copy_file_result";
    case pb::WorkdirResponse::kJobAccepted:
      return "job_accepted";
    case pb::WorkdirResponse::kExecResult:
      return "exec_result";
    case pb::WorkdirResponse::kFileContent:
      return "file_content";
    case pb::WorkdirResponse::kFileList:
      return "file_list";
    case pb::WorkdirResponse::kDownloadResult:
      return "download_result";
    case pb::WorkdirResponse::kEditResult:
      return "edit_result";
    // The completion line has named none of these.
    case pb::WorkdirResponse::kArchiveResult:
    case pb::WorkdirResponse::kFileMetadata:
    case pb::WorkdirResponse::kDeleteResult:
    case pb::WorkdirResponse::RESULT_NOT_SET:
      return "";
  }
  // Reached only for a value outside the listed cases.
  return "";
}

// The failure came from the request's deadline, not from the operation: it
// never ran (or stopped before any effect).
bool CausedByDeadline(const Error& err) {
  return err.Is(kDeadlineExceeded) || err.Is(kRequestDeadlineExpired) ||
         FailureKind(err) == kKindExpired;
}

// A directory private to the worker: made 0700, or narrowed to it when an
// older worker made it wider. A link is never followed.
Status EnsurePrivateDir(const std::string& path) {
  // Creating first and looking at the error afterwards leaves no gap between a check and the
  // creation. When the path already exists, lstat describes a link itself, so a link to a
  // directory ends in ENOTDIR.
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return Fail(PathError("mkdir", path, errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", path, ENOTDIR));
  // Takes away the group and other bits and adds none: 0755 becomes 0700 and 0555 becomes 0500.
  // The mode is changed only on a directory owned by the worker's effective user.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() &&
      ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return Fail(PathError("chmod", path, errno));
  }
  return {};
}

// A platform user's directory below the data root: the directory of all
// users' directories and each of them private to the worker, so no local
// account lists the platform's users or enters their files.
Status EnsurePrivateUserDir(const std::string& path) {
  // For /data/users/u1, /data is made with 0755 including its parents, then /data/users and
  // /data/users/u1 are each made private. The order matters because EnsurePrivateDir creates a
  // single level.
  const std::string users = util::filepath::Dir(path);
  KV_RETURN_IF_ERROR(MkdirAll(util::filepath::Dir(users), 0755));
  KV_RETURN_IF_ERROR(EnsurePrivateDir(users));
  return EnsurePrivateDir(path);
}

// Every path an operation names that this service opens below the work
// directory, checked against the worker's hidden paths; a delete takes a
// whole tree, so one holding a hidden path is refused too. The others are
// kept from the hidden paths where they are confined: an archive applies
// the list entry by entry, a command's sandbox masks them (exec), and a
// dataset file's target is checked where it is read.
Status CheckRequestNotHidden(const OpsEnv& env, std::string_view root,
                             const pb::WorkdirRequest& request) {
  // Passing here is harmless to the result, since Dispatch refuses a request without a row right
  // after this check.
  const ops::Operation* row = ops::OperationOf(request);
  if (row == nullptr) return {};
  for (const ops::PathField& field : row->paths) {
    bool tree = false;
    switch (field.confinement) {
      case ops::Confinement::kBelowRoot:
        break;
      case ops::Confinement::kTreeBelowRoot:
        tree = true;
        break;
      case ops::Confinement::kArchiveEntries:
      case ops::Confinement::kCommandPolicy:
      case ops::Confinement::kDatasetRoot:
        continue;
      // A table row that does not state how its path is confined is refused at run time, so a new
      // operation cannot run with that path unchecked.
      case ops::Confinement::kUnset:
        return Fail(
            fmt::format("workdir operation {} states no confinement of {}", row->name, field.name));
    }
    for (const std::string& rel : field.values(request)) {
      KV_RETURN_IF_ERROR(CheckNotHidden(env, root, rel, tree));
    }
  }
  return {};
}

}  // namespace

// An empty result means the worker keeps its own credentials, either because no account is
// attached or because the account is the one it already runs as.
std::optional<FsIdentity> AccountIdentity(const ResolvedWorkdir& workdir) {
  if (!workdir.principal || workdir.principal->uid == ::geteuid()) return std::nullopt;
  FsIdentity id{workdir.principal->uid, workdir.principal->gid, {}};
  for (uint32_t g : workdir.principal->groups) id.groups.push_back(static_cast<gid_t>(g));
  // The primary group is added to the group list if it is missing there: gid 1000 with groups {27}
  // gives {27, 1000}.
  if (std::ranges::find(id.groups, id.gid) == id.groups.end()) id.groups.push_back(id.gid);
  return id;
}

// Only the first locking path is used, trimmed of outer spaces. With no such path the result is
// empty and Execute takes no lock.
std::optional<std::string> MutationPath(const pb::WorkdirRequest& request) {
  std::vector<std::string> locked = ops::PathsWith(request, &ops::PathField::locks);
  if (locked.empty()) return std::nullopt;
  return TrimSpace(locked.front());
}

namespace {

// Fills in only the handlers the caller left empty, so a supplied one stays in place.
Service::Options WithDefaultHandlers(Service::Options o) {
  if (!o.exec) {
    ExecDeps deps{o.config, o.reviewer_client, o.logger};
    deps.hidden_paths = o.hidden_paths;
    // A temporary resolver answers the mode questions, because this runs while options_ is being
    // initialized and the service's own resolver is built from options_ afterwards.
    Resolver::Options ro;
    ro.config = o.config;
    const Resolver modes(ro);
    // The same four modes as in UsesDataRootDirs; the two tests must agree, or commands would be
    // given a different users directory from the one CommandMasks works with.
    if (!modes.IsCurrentUserMode() && !modes.IsSingleUserMode() && !modes.IsLinuxUserMode() &&
        !modes.IsSSHUserMode()) {
      deps.users_dir = util::filepath::Join({modes.DataRootPath(), "users"});
    }
    o.exec = NewExecHandler(std::move(deps));
  }
  if (!o.download) o.download = NewDownloadHandler(DownloadDeps{o.config, o.download_ca_file});
  if (!o.copy_file) o.copy_file = NewCopyFileHandler(CopyDeps{o.config, o.logger});
  return o;
}

}  // namespace

// The logger and resolver initializers read options_, and trash_ reads logger_, so the class must
// declare these members in that order.
Service::Service(Options options)
    : options_(WithDefaultHandlers(std::move(options))),
      logger_(options_.logger ? options_.logger : util::logging::New("worker")),
      resolver_([this] {
        Resolver::Options r = options_.resolver;
        r.config = options_.config;
        r.lifetime = options_.lifetime;
        return r;
      }()),
      trash_(logger_) {
  for (const std::string& p : options_.hidden_paths) {
    if (TrimSpace(p).empty()) continue;
    const std::string clean = util::filepath::Clean(TrimSpace(p));
    hidden_roots_.push_back(clean);
    // A root reached through a link is kept in both forms. If /a/secret links to /b/secret, both
    // are stored, and a path given in either form matches. If the links cannot be followed, the
    // cleaned form alone remains.
    if (auto real = tools::FollowExistingLinks(clean); real && *real != clean) {
      hidden_roots_.push_back(*real);
    }
  }
}

Result<ResolvedWorkdir> Service::ResolveWorkdir(const pb::WorkdirRequest& request) const {
  // Both roads resolve first, so no text with a NUL reaches an operation.
  KV_RETURN_IF_ERROR(ValidateRequestText(request));
  return resolver_.Resolve(IdentityOf(request));
}

OpsEnv Service::EnvFor(const ResolvedWorkdir& workdir) const {
  OpsEnv env;
  env.config = options_.config;
  env.logger = logger_;
  // Owner and identity are set together or not at all. For the worker's own user both stay empty,
  // and Dispatch then has no account to act as.
  if (workdir.principal && workdir.principal->uid != ::geteuid()) {
    env.owner = Owner{workdir.principal->uid, workdir.principal->gid};
    env.identity = AccountIdentity(workdir);
  }
  env.hidden_roots = hidden_roots_;
  env.hidden = Hidden();
  return env;
}

// Returns an empty function when nothing is hidden, so a caller has to test it before calling.
// Otherwise the function holds its own copy of the roots and does not depend on the life of this
// Service.
std::function<bool(std::string_view)> Service::Hidden() const {
  if (hidden_roots_.empty()) return nullptr;
  return [roots = hidden_roots_](std::string_view path) {
    std::vector<std::string> forms{util::filepath::Clean(path)};
    // The path is compared as written and with its links followed, and one match is enough. A link
    // inside the work directory that points into a hidden root looks harmless in its first form
    // and is caught by the second.
    if (auto real = tools::FollowExistingLinks(forms[0]); real && *real != forms[0]) {
      forms.push_back(*real);
    }
    for (const std::string& root : roots) {
      for (const std::string& form : forms) {
        if (tools::IsPathWithinRoot(form, root)) return true;
      }
    }
    return false;
  };
}

// True in the modes where each user's directory lies below "users" in the data root. It decides
// whether directories are created private to the worker and whether commands get the users
// directory to mask.
bool Service::UsesDataRootDirs() const {
  return !resolver_.IsCurrentUserMode() && !resolver_.IsSingleUserMode() &&
         !resolver_.IsLinuxUserMode() && !resolver_.IsSSHUserMode();
}

// Outside those modes the users path is empty, as there is no common directory of users to mask.
std::vector<std::string> Service::CommandMasks(std::string_view own) const {
  const std::string users =
      UsesDataRootDirs() ? util::filepath::Join({resolver_.DataRootPath(), "users"}) : "";
  return WorkdirCommandMasks(options_.hidden_paths, users, own);
}

// The path is returned whether or not the directory could be made, and it may be empty. In the
// other modes nothing is created here.
std::string Service::PrepareRunHome(std::string_view user_id,
                                    std::string_view linux_username) const {
  std::string home = resolver_.ResolveRunHome(user_id, linux_username);
  if (!home.empty() && UsesDataRootDirs()) (void)EnsurePrivateUserDir(home);
  return home;
}

// Failure has two forms. A failed Status means the operation did not go through, while a good
// Status with success unset in the response is an outcome reported by the operation itself. The
// log keeps them apart as an error and a warning.
Status Service::Execute(const Context& ctx_in, const ResolvedWorkdir& workdir,
                        const pb::WorkdirRequest& request, pb::WorkdirResponse& response) {
  auto start = std::chrono::steady_clock::now();
  auto log = Log();
  std::vector<util::logging::LogValue> attrs = RequestAttrs(request);
  attrs.insert(attrs.end(), {"workdir", workdir.path});
  log->Logw(util::logging::Level::kInfo, "workdir operation started", attrs,
            std::source_location::current());

  std::optional<StartedExecutor> started;
  if (options_.start_executor) {
    auto s = options_.start_executor(ctx_in, request);
    if (!s) return Fail(Error::Wrap("start workdir executor", s.error()));
    started = std::move(*s);
  }
  // Runs on each return below, after the dispatcher declared later is already destroyed. It uses a
  // fresh context because the request's own may be cancelled or expired by then, and the close
  // must still get its 30 seconds.
  util::ScopeExit close_executor([&] {
    if (started && started->close) {
      auto [close_ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
      started->close(close_ctx);
      cancel();
    }
  });
  std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher;
  if (started && started->operations) {
    // Without started operations the dispatcher stays null, and the directory is then created
    // directly in this process.
    dispatcher = setup::NewExecutorWorkdirDispatcher(started->operations, workdir.path);
  }

  // The steps run in a lambda so that each early return still reaches the completion log below.
  // The mutation lock is local to it and is released before the audit and the logging.
  Status result = [&]() -> Status {
    Context ctx = ctx_in;
    if (auto err = ctx.Err()) return Fail(Error::Wrap("job canceled", *err));
    // Applies only to a guarded operation that names a task. It comes before the lock, so a
    // request with a rejected revision neither waits for another mutation nor holds one up.
    if (!TrimSpace(request.task_id()).empty() && IsGuardedOperation(request)) {
      // An unset number field reads as 0, so a missing revision is refused along with a negative
      // one.
      if (request.execution_plan_revision() <= 0) {
        return Fail("execution_plan_revision is required for managed workdir side effects");
      }
      // With no checker configured the request is refused, not let through unchecked.
      if (!options_.plan_revision) {
        return Fail("execution envelope unavailable for task " + request.task_id());
      }
      KV_RETURN_IF_ERROR(
          options_.plan_revision(request.task_id(), request.execution_plan_revision()));
    }
    // Declared outside the if so that it is held through directory creation and Dispatch, not just
    // to the end of the inner block.
    MutationLock lock;
    if (std::optional<std::string> path = MutationPath(request)) {
      auto acquired = mutations_.Acquire(ctx, workdir.path, *path);
      if (!acquired) {
        return Fail(Error::Wrap("wait for conflicting workdir mutation", acquired.error()));
      }
      lock = std::move(*acquired);
    }
    // The directory is created by whoever will work in it: through the executor if there is one,
    // otherwise here, private in the data-root modes and with 0755 in the others.
    if (dispatcher) {
      if (auto made = dispatcher->MkdirAll(ctx, workdir.path, 0755); !made) {
        return Fail(Error::Wrap("create workdir", made.error()));
      }
    } else if (auto made = UsesDataRootDirs() ? EnsurePrivateUserDir(workdir.path)
                                              : MkdirAll(workdir.path, 0755);
               !made) {
      return Fail(Error::Wrap("create workdir", made.error()));
    }
    return Dispatch(ctx, workdir, request, dispatcher.get(),
                    started ? started->operations : nullptr, response);
  }();

  // Completion: the audit of what was created, and one line on the outcome.
  if (result && response.success()) AuditOwner(request, workdir.path);
  attrs.insert(attrs.end(), {"duration", FormatDuration(std::chrono::steady_clock::now() - start)});
  // Used for the outcomes with a good Status. After a failed one the response may be only partly
  // filled, so nothing is read from it.
  auto with_response = [&] {
    std::string name = ResponseResultName(response);
    attrs.insert(attrs.end(), {"response_result", name});
    if (response.has_copy_file_result()) {
      const auto& copy = response.copy_file_result();
      if (!TrimSpace(copy.destination_relative_path()).empty()) {
        attrs.insert(attrs.end(), {"destination_relative_path", copy.destination_relative_path()});
      }
      attrs.insert(attrs.end(), {"bytes_copied", copy.bytes_copied()});
    }
  };
  if (!result) {
    attrs.insert(attrs.end(), {"error", result.error().message()});
    log->Logw(util::logging::Level::kError, "workdir operation failed", attrs,
              std::source_location::current());
  } else if (response.success()) {
    with_response();
    log->Logw(util::logging::Level::kInfo, "workdir operation completed", attrs,
              std::source_location::current());
  } else if (!TrimSpace(response.error()).empty()) {
    with_response();
    attrs.insert(attrs.end(), {"error", response.error()});
    log->Logw(util::logging::Level::kWarn, "workdir operation completed with response error", attrs,
              std::source_location::current());
  } else {
    with_response();
    log->Logw(util::logging::Level::kWarn, "workdir operation completed with unsuccessful response",
              attrs, std::source_location::current());
  }
  return result;
}

// The hidden-path check comes before the credentials are switched and before any operation code,
// so a refused path has no effect on the directory.
Status Service::Dispatch(const Context& ctx, const ResolvedWorkdir& workdir,
                         const pb::WorkdirRequest& request, sandbox::WorkdirDispatcher* dispatcher,
                         const std::shared_ptr<executor::Operations>& operations,
                         pb::WorkdirResponse& response) {
  OpsEnv env = EnvFor(workdir);
  const std::string& root = workdir.path;
  KV_RETURN_IF_ERROR(CheckRequestNotHidden(env, root, request));
  const ops::Operation* row = ops::OperationOf(request);
  if (row == nullptr) return Fail("workdir operation is required");
  // The operations done here for an account check access with its
  // credentials; those of its executor (exec, download) act as it already.
  const bool in_process = row->actor == ops::Actor::kProcess;
  // Stays in force until Dispatch returns and so covers the whole switch below. The directory
  // creation in Execute and the later owner audit run outside it, with the worker's own
  // credentials.
  ScopedFsIdentity as_account(in_process ? env.identity : std::nullopt);
  // For the operations implemented here a good Status is the whole answer, so success is set from
  // it.
  auto succeed = [&](Status s) -> Status {
    if (s) response.set_success(true);
    return s;
  };
  // Handlers write the response themselves, and success is not set for them. A handler can
  // therefore return a good Status with success left false, for which Execute logs a warning.
  auto other = [&](const OperationHandler& handler) -> Status {
    if (!handler) return Fail(fmt::format("workdir operation {} is not available", row->name));
    return handler(OperationCall{ctx, workdir, request, dispatcher, operations}, response);
  };
  switch (row->op) {
    case ops::Op::kReadFile: {
      // An error returns from Dispatch at once, before the result field is touched, so the
      // response carries content only after a successful read. The other cases that assign a
      // result work the same way.
      KV_ASSIGN_OR_RETURN(auto content, ReadWorkdirFile(env, root, &request.read_file()));
      *response.mutable_file_content() = std::move(content);
      return succeed({});
    }
    case ops::Op::kWriteFile:
      return succeed(WriteWorkdirFile(ctx, env, root, &request.write_file(), dispatcher));
    case ops::Op::kListFiles: {
      KV_ASSIGN_OR_RETURN(auto list,
                          ListWorkdirFiles(ctx, env, root, &request.list_files(), options_.now));
      *response.mutable_file_list() = std::move(list);
      return succeed({});
    }
    case ops::Op::kDeleteFile: {
      // Holds pointers to the local env and to members, so it must not be kept beyond this call.
      DeleteDeps deps{&env, &trash_, &options_.run_cleanup, options_.now};
      KV_ASSIGN_OR_RETURN(DeleteOutcome out, DeleteWorkdirPath(deps, root, request.request_id(),
                                                               &request.delete_file()));
      *response.mutable_delete_result() = out.ToProto();
      return succeed({});
    }
    case ops::Op::kMkdir:
      return succeed(MkdirWorkdirPath(ctx, env, root, &request.mkdir(), dispatcher));
    case ops::Op::kEdit: {
      KV_ASSIGN_OR_RETURN(auto result, EditWorkdirFile(env, root, &request.edit()));
      *response.mutable_edit_result() = result;
      return succeed({});
    }
    case ops::Op::kSetMode:
      return succeed(SetWorkdirMode(env, root, &request.set_mode()));
    case ops::Op::kStat: {
      KV_ASSIGN_OR_RETURN(auto meta, StatWorkdirPath(env, root, &request.stat()));
      *response.mutable_file_metadata() = std::move(meta);
      return succeed({});
    }
    case ops::Op::kExec:
      return other(options_.exec);
    case ops::Op::kDownload:
      return other(options_.download);
    case ops::Op::kCopyFile:
      return other(options_.copy_file);
    case ops::Op::kArchive:
      // An archive runs from its job record (AsyncJobs), never through here.
      return Fail("workdir operation is required");
  }
  // The switch has no default, which lets the compiler point out an operation added to the enum
  // without a case. A value outside the enum ends here.
  return Fail("workdir operation is required");
}

// Logs who owns the first audited path after a successful operation. It returns nothing, and a
// failure inside it only leaves a warning, so the audit cannot change the operation's outcome.
void Service::AuditOwner(const pb::WorkdirRequest& request, std::string_view workdir) const {
  std::vector<std::string> audited = ops::PathsWith(request, &ops::PathField::audited);
  if (audited.empty()) return;
  const std::string& rel = audited.front();
  auto log = Log();
  auto path = tools::ResolveRelativePath(workdir, rel);
  if (!path) {
    log->Warnw("workdir owner audit path resolution failed", "component", "worker", "request_id",
               request.request_id(), "error", path.error().message());
    return;
  }
  struct stat st {};
  // stat follows links, so the owner logged is that of the target, not of the link.
  if (::stat(path->c_str(), &st) != 0) {
    log->Warnw("workdir owner audit stat failed", "component", "worker", "request_id",
               request.request_id(), "path", *path, "error",
               PathError("stat", *path, errno).message());
    return;
  }
  // Puts the file's owner next to the worker's real user. A file owned by uid 1001 under a worker
  // running as root shows inode_uid 1001 and controller_uid 0.
  log->Infow("workdir owner audit", "component", "worker", "request_id", request.request_id(),
             "user_id", request.user_id(), "linux_username", request.linux_username(), "path",
             *path, "inode_uid", static_cast<int64_t>(st.st_uid), "inode_gid",
             static_cast<int64_t>(st.st_gid), "controller_uid", static_cast<int64_t>(::getuid()),
             "controller_gid", static_cast<int64_t>(::getgid()));
}

// Each path returns a response carrying the request's id; errors are turned into failure
// responses, not passed to the caller.
pb::WorkdirResponse Service::HandleSync(pb::WorkdirRequest& request) {
  Time now = NowFrom(options_.now);
  Time deadline = EnsureRequestDeadline(request, now);
  // A deadline equal to the present moment already counts as expired. The request is then refused
  // before its directory is resolved or anything is created.
  if (!(now < deadline)) return NewFailureResponse(request.request_id(), ExpiredFailure());
  auto [ctx, release] = RequestDeadlineContext(options_.lifetime, deadline, now);
  // Releases the deadline context on each return below, including the early one when resolving
  // fails.
  util::ScopeExit released([&release] { release(); });

  auto workdir = ResolveWorkdir(request);
  if (!workdir) {
    Log()->Errorw("sync workdir resolve failed", "component", "worker", "request_id",
                  request.request_id(), "error", workdir.error().message());
    return NewFailureResponse(request.request_id(), workdir.error());
  }
  // Taken after resolving, so the logged duration covers Execute but not the search for the
  // directory.
  auto start = std::chrono::steady_clock::now();
  pb::WorkdirResponse response;
  response.set_request_id(request.request_id());
  Status done = Execute(ctx, *workdir, request, response);
  // Replaces the whole response, so results filled in before the failure are dropped.
  if (!done) response = NewFailureResponse(request.request_id(), done.error());
  // All three conditions are needed. A write that succeeds one second after the deadline keeps its
  // success, and an operation that failed for its own reason, such as a missing file, keeps that
  // error even if the deadline has passed meanwhile.
  if (RequestDeadlineExpired(ctx) && !done && CausedByDeadline(done.error())) {
    Log()->Warnw("workdir request expired", "component", "worker", "request_id",
                 request.request_id(), "expiry_point", "before_execution");
    response = NewFailureResponse(request.request_id(), ExpiredFailure());
  }
  std::string op = OperationName(request);
  int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
  Log()->Infow("sync workdir operation completed", "component", "worker", "request_id",
               request.request_id(), "op_type", op, "deadline_utc",
               deadline.UTC().FormatRFC3339Nano(), "duration_ms", duration_ms, "success",
               response.success());
  // The two records define an error differently. A handler that returns a good Status with success
  // false gives is_error false here, where only a failed Status counts, and true in the tool_audit
  // record below.
  Log()->Infow("api_metric", "component", "worker", "api_name", "workdir.sync_dispatch", "op_type",
               op, "duration_ms", duration_ms, "is_error", !done);
  Log()->Infow("tool_audit", "component", "worker", "tool_name", "workdir_" + op, "duration_ms",
               duration_ms, "is_error", !response.success());
  return response;
}

}  // namespace korvanth::worker::workdir
