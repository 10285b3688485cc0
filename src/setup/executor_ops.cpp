#include "setup/executor_ops.h"

#include <cmath>

#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::setup {
namespace {

namespace fp = util::filepath;

int64_t TimeoutSeconds(Duration timeout) {
  if (timeout <= Duration::zero()) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return seconds < 1 ? 1 : seconds;
}

class CommandDispatcherOverOps final : public sandbox::CommandDispatcher {
 public:
  explicit CommandDispatcherOverOps(std::shared_ptr<Operations> ops) : ops_(std::move(ops)) {}

  sandbox::RunOutcome DispatchRun(const Context& ctx, std::string_view command,
                                  const sandbox::ExecOptions& options) override {
    ExecutorCall call{.id = "bash-tool", .method = "command"};
    try {
      call.payload = {{"command", std::string(command)},
                      {"timeout_seconds", TimeoutSeconds(options.timeout)},
                      {"workdir", options.workdir},
                      {"home_dir", options.home_dir},
                      {"env", options.env},
                      {"stdin", options.stdin_data},
                      {"read_only_paths", options.read_only_paths},
                      {"writable_paths", options.writable_paths},
                      {"deny_paths", options.deny_paths}};
    } catch (const std::exception& e) {
      return {.result = std::nullopt,
              .err = Errorf("encode command for executor: {}", Error(e.what()))};
    }
    auto reply = ops_->Call(ctx, call);
    if (!reply) return {.result = std::nullopt, .err = Errorf("executor call: {}", reply.error())};
    sandbox::CommandResult result;
    try {
      const nlohmann::json& p = reply->payload;
      result.stdout_text = p.value("stdout", "");
      result.stderr_text = p.value("stderr", "");
      result.exit_code = p.value("exit_code", int64_t{0});
      result.timed_out = p.value("timed_out", false);
    } catch (const std::exception& e) {
      return {.result = std::nullopt, .err = Errorf("decode command result: {}", Error(e.what()))};
    }
    if (!reply->error.empty()) result.stderr_text = reply->error;
    return {.result = std::move(result), .err = std::nullopt};
  }

 private:
  std::shared_ptr<Operations> ops_;
};

class WorkdirDispatcherOverOps final : public sandbox::WorkdirDispatcher {
 public:
  WorkdirDispatcherOverOps(std::shared_ptr<Operations> ops, std::string root)
      : ops_(std::move(ops)), root_(std::move(root)) {}

  Status AppendFile(const Context& ctx, std::string_view path, std::string_view data) override {
    return Done(Send(ctx, "append_file", path, {{"data", std::string(data)}}));
  }
  Result<sandbox::WorkdirFileInfo> Lstat(const Context& ctx, std::string_view path) override {
    return Info(Send(ctx, "lstat", path, {}));
  }
  Status MkdirAll(const Context& ctx, std::string_view path, uint32_t mode) override {
    return Done(Send(ctx, "mkdir_all", path, {{"mode", mode}}));
  }
  Result<std::string> ReadFile(const Context& ctx, std::string_view path) override {
    KV_ASSIGN_OR_RETURN(nlohmann::json p, Send(ctx, "read_file", path, {}));
    return p.value("data", std::string());
  }
  Status RemoveAll(const Context& ctx, std::string_view path) override {
    return Done(Send(ctx, "remove_all", path, {}));
  }
  Status Rename(const Context& ctx, std::string_view old_path,
                std::string_view new_path) override {
    KV_ASSIGN_OR_RETURN(std::string target, Relative(new_path));
    return Done(Send(ctx, "rename", old_path, {{"new_path", target}}));
  }
  Result<sandbox::WorkdirFileInfo> Stat(const Context& ctx, std::string_view path) override {
    return Info(Send(ctx, "stat", path, {}));
  }
  Status WriteFile(const Context& ctx, std::string_view path, std::string_view data,
                   uint32_t mode) override {
    return Done(Send(ctx, "write_file", path, {{"data", std::string(data)}, {"mode", mode}}));
  }

 private:
  Result<std::string> Relative(std::string_view path) const {
    std::string target = fp::IsAbs(path) ? fp::Clean(path) : fp::Join({root_, path});
    auto rel = fp::Rel(root_, target);
    if (!rel) return Fail(Errorf("relativize {} under {}: {}", util::Quote(path),
                                 util::Quote(root_), rel.error()));
    if (*rel == ".." || rel->rfind("../", 0) == 0) {
      return Fail(Errorf("path {} escapes delegation workdir root {}", util::Quote(path),
                         util::Quote(root_)));
    }
    return *rel;
  }

  Result<nlohmann::json> Send(const Context& ctx, std::string_view op, std::string_view path,
                              nlohmann::json extra) {
    KV_ASSIGN_OR_RETURN(std::string rel, Relative(path));
    ExecutorCall call{.id = "workdir", .method = "workdir"};
    call.payload = std::move(extra);
    call.payload["op"] = std::string(op);
    call.payload["path"] = rel;
    KV_ASSIGN_OR_RETURN(ExecutorReply reply, ops_->Call(ctx, call));
    if (!reply.error.empty()) {
      const std::string lower = util::ToLower(reply.error);
      if (lower.find("not exist") != std::string::npos ||
          lower.find("no such file") != std::string::npos) {
        return Fail(Error(kErrNotExist, reply.error));
      }
      return Fail(Errorf("executor workdir: {}", reply.error));
    }
    return reply.payload;
  }

  static Status Done(const Result<nlohmann::json>& p) {
    if (!p) return std::unexpected(p.error());
    return {};
  }

  static Result<sandbox::WorkdirFileInfo> Info(Result<nlohmann::json> p) {
    if (!p) return std::unexpected(p.error());
    return sandbox::WorkdirFileInfo{.size = p->value("size", int64_t{0}),
                                    .is_dir = p->value("is_dir", false),
                                    .mode = p->value("mode", uint32_t{0})};
  }

  std::shared_ptr<Operations> ops_;
  std::string root_;
};

}  // namespace

std::shared_ptr<sandbox::CommandDispatcher> NewExecutorCommandDispatcher(
    std::shared_ptr<Operations> operations) {
  return std::make_shared<CommandDispatcherOverOps>(std::move(operations));
}

std::shared_ptr<sandbox::WorkdirDispatcher> NewExecutorWorkdirDispatcher(
    std::shared_ptr<Operations> operations, std::string_view root) {
  if (!operations) return nullptr;
  return std::make_shared<WorkdirDispatcherOverOps>(std::move(operations), fp::Clean(root));
}

}  // namespace korvanth::setup
