/*
 * Carries out file operations by sending them to an executor as work-directory calls. A path goes
 * through Relativize first, so one outside root_ is refused before anything is sent. Send then
 * encodes the request, makes the call under call_mu_ and decodes the answer, and its callers turn
 * the result's err text into a failure with their own prefix. ReadFile does these steps itself
 * because it must tell a failed call from an error carried by the reply.
 */
#include "worker/taskexec/state_fs.h"

#include <fmt/format.h>

#include "util/context.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::worker::taskexec {
namespace {

bool ReportsMissing(std::string_view text) {
  return text.find("no such file") != std::string_view::npos ||
         text.find("does not exist") != std::string_view::npos;
}

// Expects a cleaned relative path, where a climb stands at the front: a/../../x has become ../x.
// The slash in the prefix matters, since ..cache/x is an ordinary name beneath the root.
bool Escapes(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

}  // namespace

// Cleaned once here, so that the rooted write can compare roots as plain text: /r/ and /r are both
// held as /r.
ExecutorStateFS::ExecutorStateFS(std::shared_ptr<executor::Operations> ops, std::string root)
    : ops_(std::move(ops)), root_(filepath::Clean(root)) {}

std::unique_ptr<ExecutorStateFS> NewExecutorStateFS(std::shared_ptr<executor::Operations> ops,
                                                    std::string_view root) {
  if (ops == nullptr) return nullptr;
  return std::make_unique<ExecutorStateFS>(std::move(ops), std::string(root));
}

Result<std::string> ExecutorStateFS::Relativize(std::string_view path) const {
  Result<std::string> rel = filepath::Rel(root_, filepath::Clean(path));
  if (!rel) {
    return Fail(Errorf("state fs: path {} not relative to root {}: {}", Quote(path), Quote(root_),
                       rel.error()));
  }
  if (Escapes(*rel)) {
    return Fail(fmt::format("state fs: path {} escapes root {}", Quote(path), Quote(root_)));
  }
  return rel;
}

Result<executor::WorkdirResult> ExecutorStateFS::Send(std::string_view id,
                                                      executor::WorkdirRequest request,
                                                      const std::string& path) {
  KV_ASSIGN_OR_RETURN(request.path, Relativize(path));
  KV_ASSIGN_OR_RETURN(executor::Call call, executor::EncodeWorkdir(id, request));
  // The lambda ends the lock's scope with the call, so decoding runs outside it.
  Result<executor::Reply> reply = [&] {
    std::lock_guard lock(call_mu_);
    return ops_->Call(Context::Background(), call);
  }();
  if (!reply) return Fail(reply.error());
  return executor::DecodeWorkdirResult(*reply);
}

Status ExecutorStateFS::MkdirAll(const std::string& path, mode_t /*mode*/) {
  KV_ASSIGN_OR_RETURN(executor::WorkdirResult result,
                      Send("state-mkdir", {.op = "mkdir", .recursive = true}, path));
  if (!result.err.empty()) return Fail("state fs mkdir: " + result.err);
  return {};
}

Result<std::string> ExecutorStateFS::ReadFile(const std::string& path) {
  KV_ASSIGN_OR_RETURN(std::string rel, Relativize(path));
  KV_ASSIGN_OR_RETURN(executor::Call call,
                      executor::EncodeWorkdir("state-read", {.op = "read", .path = rel}));
  Result<executor::Reply> reply = [&] {
    std::lock_guard lock(call_mu_);
    return ops_->Call(Context::Background(), call);
  }();
  if (!reply) {
    // Only a failed call and the result's own err are mapped to kErrNotExist. An error that
    // decoding the reply gives returns through the macro below with its text unchanged.
    if (ReportsMissing(reply.error().message())) return Fail(Error(kErrNotExist));
    return Fail(reply.error());
  }
  KV_ASSIGN_OR_RETURN(executor::WorkdirResult result, executor::DecodeWorkdirResult(*reply));
  if (!result.err.empty()) {
    if (ReportsMissing(result.err)) return Fail(Error(kErrNotExist));
    return Fail("state fs read: " + result.err);
  }
  // A member of a local is not moved implicitly on return, so std::move spares a copy of the whole
  // file. Empty content is a success, not a missing file.
  return std::move(result.content);
}

Status ExecutorStateFS::WriteFileAtomic(const std::string& path, std::string_view data,
                                        mode_t mode) {
  executor::WorkdirRequest request{
      .op = "write_atomic", .content = std::string(data), .mode = static_cast<uint32_t>(mode)};
  KV_ASSIGN_OR_RETURN(executor::WorkdirResult result, Send("state-write", request, path));
  if (!result.err.empty()) return Fail("state fs write: " + result.err);
  return {};
}

Status ExecutorStateFS::WriteFileAtomicBeneath(const std::string& root, const std::string& relative,
                                               std::string_view data, mode_t mode) {
  const std::string given = filepath::Clean(root);
  if (given != root_) {
    return Fail(fmt::format("state fs: rooted write root {} does not match executor root {}",
                            Quote(given), Quote(root_)));
  }
  const std::string rel = filepath::Clean(TrimSpace(relative));
  // Trimming and cleaning come first, so a blank path and ./ both arrive as . and are refused,
  // because that names the root itself. /abs fails on the slash and a/../../x on Escapes.
  if (rel == "." || rel.starts_with('/') || Escapes(rel)) {
    return Fail(fmt::format("state fs: invalid rooted write path {}", Quote(relative)));
  }
  executor::WorkdirRequest request{
      .op = "write_atomic", .content = std::string(data), .mode = static_cast<uint32_t>(mode)};
  // Send relativizes again, so it needs the full path: /r and out/m.json are joined to
  // /r/out/m.json, which goes out as out/m.json.
  KV_ASSIGN_OR_RETURN(executor::WorkdirResult result,
                      Send("state-write-atomic", request, filepath::Join({given, rel})));
  if (!result.err.empty()) return Fail("state fs rooted atomic write: " + result.err);
  return {};
}

Status ExecutorStateFS::AppendFile(const std::string& path, std::string_view data) {
  KV_ASSIGN_OR_RETURN(executor::WorkdirResult result,
                      Send("state-append", {.op = "append", .content = std::string(data)}, path));
  if (!result.err.empty()) return Fail("state fs append: " + result.err);
  return {};
}

}  // namespace korvanth::worker::taskexec
