/*
 * Turns command runs and file operations into encoded executor calls, and the replies back into
 * the sandbox's result types. A command run encodes, calls and decodes in one method. The file
 * methods each name an op and its fields and pass them to Send, which makes the paths relative,
 * makes the call and maps the error text; Done, Info or ReadFile then shapes the answer. Neither
 * dispatcher changes its own members after construction.
 */
#include "setup/executor_ops.h"

#include <fmt/format.h>

#include <atomic>

#include "executor/payload.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::setup {
namespace {

namespace fp = util::filepath;
using executor::WorkdirRequest;
using executor::WorkdirResult;

// Whole seconds for the request, rounded down but never from a positive timeout to 0, which is
// what an absent or negative one gives. So 1500 ms becomes 1, 300 ms becomes 1 and -5 s becomes 0.
int64_t TimeoutSeconds(Duration timeout) {
  if (timeout <= Duration::zero()) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return seconds < 1 ? 1 : seconds;
}

class CommandDispatcherOverOps final : public sandbox::CommandDispatcher {
 public:
  explicit CommandDispatcherOverOps(std::shared_ptr<Operations> ops) : ops_(std::move(ops)) {}

  // A failure to encode, call or decode comes back as `err` with no result. A command that ran and
  // failed is still a result, with its exit code and no `err`.
  sandbox::RunOutcome DispatchRun(const Context& ctx, std::string_view command,
                                  const sandbox::ExecOptions& options) override {
    const executor::CommandRequest request{
        .command = std::string(command),
        .workdir = options.workdir,
        .home_dir = options.home_dir,
        .env = options.env,
        .stdin_data = options.stdin_data,
        .timeout_seconds = TimeoutSeconds(options.timeout),
        .read_only_paths = options.read_only_paths,
        .writable_paths = options.writable_paths,
        .deny_paths = options.deny_paths,
        .env_type = {},
    };
    auto call = executor::EncodeCommand(CallID("bash-tool"), request);
    if (!call) return Failed(Error::Wrap("encode command for executor", call.error()));
    auto reply = ops_->Call(ctx, *call);
    if (!reply) return Failed(Error::Wrap("executor call", reply.error()));
    // Filled by the decoder even when decoding fails. If it then holds a sandbox error, that is
    // reported below as the command's result instead of as a decoding failure.
    executor::CommandResult partial;
    auto decoded = executor::DecodeCommandResult(*reply, &partial);
    if (!decoded && partial.sandbox_error.empty()) {
      return Failed(Error::Wrap("decode command result", decoded.error()));
    }
    const executor::CommandResult& r = decoded ? *decoded : partial;
    sandbox::CommandResult result;
    result.stdout_text = r.stdout_text;
    // A sandbox error takes the place of stderr, so the caller reads it where it looks for a
    // command's complaints.
    result.stderr_text = r.sandbox_error.empty() ? r.stderr_text : r.sandbox_error;
    result.exit_code = static_cast<int>(r.exit_code);
    result.timed_out = r.timed_out;
    return {.result = std::move(result), .err = std::nullopt};
  }

 private:
  static sandbox::RunOutcome Failed(Error err) {
    return {.result = std::nullopt, .err = std::move(err)};
  }

  std::shared_ptr<Operations> ops_;
};

// The text of a failed work-directory operation as the callers know it: a
// missing file is the standard not-found error, which their tests recognise.
Status MapWorkdirErr(const std::string& text) {
  if (text.empty()) return {};
  // The reply carries its error as text only, so the wording has to be matched. "open x: no such
  // file or directory" becomes kErrNotExist, while "permission denied" becomes "executor workdir:
  // permission denied".
  if (text.find("not exist") != std::string::npos ||
      text.find("no such file") != std::string::npos) {
    return Fail(kErrNotExist);
  }
  return Fail(fmt::format("executor workdir: {}", text));
}

class WorkdirDispatcherOverOps final : public sandbox::WorkdirDispatcher {
 public:
  WorkdirDispatcherOverOps(std::shared_ptr<Operations> ops, std::string root)
      : ops_(std::move(ops)), root_(std::move(root)) {}

  Status AppendFile(const Context& ctx, std::string_view path, std::string_view data) override {
    return Done(Send(ctx, {.op = "append", .content = std::string(data)}, path));
  }
  Result<sandbox::WorkdirFileInfo> Lstat(const Context& ctx, std::string_view path) override {
    return Info(Send(ctx, {.op = "lstat"}, path));
  }
  Status MkdirAll(const Context& ctx, std::string_view path, uint32_t mode) override {
    return Done(Send(ctx, {.op = "mkdir", .recursive = true, .mode = mode}, path));
  }
  Result<std::string> ReadFile(const Context& ctx, std::string_view path) override {
    KV_ASSIGN_OR_RETURN(WorkdirResult result, Send(ctx, {.op = "read"}, path));
    return std::move(result.content);
  }
  Status RemoveAll(const Context& ctx, std::string_view path) override {
    return Done(Send(ctx, {.op = "delete", .recursive = true}, path));
  }
  Status Rename(const Context& ctx, std::string_view old_path, std::string_view new_path) override {
    return Done(Send(ctx, {.op = "rename"}, old_path, new_path));
  }
  Result<sandbox::WorkdirFileInfo> Stat(const Context& ctx, std::string_view path) override {
    return Info(Send(ctx, {.op = "stat"}, path));
  }
  Status WriteFile(const Context& ctx, std::string_view path, std::string_view data,
                   uint32_t mode) override {
    return Done(Send(ctx, {.op = "write", .content = std::string(data), .mode = mode}, path));
  }

 private:
  // The path relative to root_, worked out from the text alone. Under root "/w", "/w/a/../b" gives
  // "b" and "/w" itself gives ".", while "/w/../x" gives "../x" and is refused. Symbolic links are
  // not followed here, so a link that leads outside is left for the executor side to refuse.
  Result<std::string> Relativize(std::string_view path) const {
    const std::string clean = fp::Clean(path);
    auto rel = fp::Rel(root_, clean);
    if (!rel) {
      return Fail(Errorf("relativize {} under {}: {}", Quote(clean), Quote(root_), rel.error()));
    }
    // The slash in "../" matters: an entry named "..x" directly under the root is a valid name and
    // passes.
    if (*rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
      return Fail(
          fmt::format("path {} escapes delegation workdir root {}", Quote(path), Quote(root_)));
    }
    return *rel;
  }

  // One operation: `request` carries the op and its fields, the paths are
  // relativised here (the source first).
  Result<WorkdirResult> Send(const Context& ctx, WorkdirRequest request, std::string_view path,
                             std::optional<std::string_view> dst = std::nullopt) {
    // Both paths are checked before anything is encoded, so a rename with a bad destination fails
    // without a call.
    KV_ASSIGN_OR_RETURN(request.path, Relativize(path));
    if (dst) {
      KV_ASSIGN_OR_RETURN(request.dst_path, Relativize(*dst));
    }
    KV_ASSIGN_OR_RETURN(executor::Call call, executor::EncodeWorkdir(CallID(request.op), request));
    KV_ASSIGN_OR_RETURN(executor::Reply reply, ops_->Call(ctx, call));
    WorkdirResult partial;
    auto decoded = executor::DecodeWorkdirResult(reply, &partial);
    WorkdirResult result = decoded ? std::move(*decoded) : std::move(partial);
    // An error text in the reply becomes a failed Result here, which lets Done and Info look only
    // at whether `r` holds a value.
    KV_RETURN_IF_ERROR(MapWorkdirErr(result.err));
    return result;
  }

  static Status Done(const Result<WorkdirResult>& r) {
    if (!r) return Fail(r.error());
    return {};
  }

  static Result<sandbox::WorkdirFileInfo> Info(const Result<WorkdirResult>& r) {
    if (!r) return Fail(r.error());
    // A reply without file information gives a default WorkdirFileInfo, not an error.
    if (!r->stat) return sandbox::WorkdirFileInfo{};
    return sandbox::WorkdirFileInfo{
        .size = r->stat->size, .is_dir = r->stat->is_dir, .mode = r->stat->mode};
  }

  std::shared_ptr<Operations> ops_;
  std::string root_;
};

}  // namespace

std::string CallID(std::string_view purpose) {
  // One counter serves all purposes and threads, and the increment comes first: the first calls
  // may be "read-1" and then "write-2". Being atomic, it gives overlapping calls different numbers
  // without a lock.
  static std::atomic<uint64_t> next{0};
  return fmt::format("{}-{}", purpose, ++next);
}

std::shared_ptr<sandbox::CommandDispatcher> NewExecutorCommandDispatcher(
    std::shared_ptr<Operations> operations) {
  if (!operations) return nullptr;
  return std::make_shared<CommandDispatcherOverOps>(std::move(operations));
}

std::shared_ptr<sandbox::WorkdirDispatcher> NewExecutorWorkdirDispatcher(
    std::shared_ptr<Operations> operations, std::string_view root) {
  if (!operations) return nullptr;
  // Cleaned once here because Relativize compares it with cleaned paths: "/w/sub/.." is kept as
  // "/w".
  return std::make_shared<WorkdirDispatcherOverOps>(std::move(operations), fp::Clean(root));
}

}  // namespace korvanth::setup
