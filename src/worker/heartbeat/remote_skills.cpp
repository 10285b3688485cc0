/*
 * Turns the platform's skill RPCs into the skills Provider interface, with a cache filled by both
 * listing and loading. `List` and `Get` make their call with no lock held, convert each SkillInfo
 * through `SkillFromInfo`, and take the lock only to read or write the cache. A failed call, or a
 * missing client, sends both back to that cache. Resource reads go straight to the platform and
 * pass its error on.
 */
#include "worker/heartbeat/remote_skills.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "worker/llm/grpc_status.h"

namespace korvanth::worker::heartbeat {
namespace {

namespace v1 = ::worker::v1;

// A call context that gives up after `timeout`.
std::unique_ptr<grpc::ClientContext> CallContext(Duration timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // gRPC takes the deadline as a point in time, not a length, and on the system clock, so the
  // timeout is cast to that clock's own tick before it is added.
  ctx->set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  return ctx;
}

// Each call starts from this status, so a null client takes the same failure branch as a call that
// went wrong.
const grpc::Status kNoClient(grpc::StatusCode::UNAVAILABLE, "no platform connection");

}  // namespace

skills::SkillPtr SkillFromInfo(const v1::SkillInfo* info, bool trusted) {
  const v1::SkillInfo& in = info != nullptr ? *info : v1::SkillInfo::default_instance();
  auto front = std::make_shared<skills::Frontmatter>();
  front->name = in.name();
  front->description = in.description();
  front->allowed_tools = in.allowed_tools();
  auto skill = std::make_shared<skills::Skill>();
  skill->name = in.name();
  skill->description = in.description();
  skill->instructions = in.instructions();
  skill->frontmatter = std::move(front);
  skill->base_path = std::string(kRemoteSkillScheme) + in.name();
  // The caller decides trust, not the message: `List` passes true and `Get` passes false.
  skill->trusted = trusted;
  return skill;
}

RemoteSkillProvider::RemoteSkillProvider(std::shared_ptr<v1::WorkerService::StubInterface> client,
                                         std::vector<std::string> skill_ids, Duration call_timeout)
    : client_(std::move(client)), skill_ids_(std::move(skill_ids)), call_timeout_(call_timeout) {}

// Gives null for a miss. The pointer is copied while the shared lock is held, so the caller's
// skill stays alive even if `Store` replaces the entry afterwards.
skills::SkillPtr RemoteSkillProvider::Cached(std::string_view name) const {
  std::shared_lock lock(mu_);
  // The map's `std::less<>` lets a string_view be looked up without building a std::string.
  auto it = cache_.find(name);
  return it == cache_.end() ? nullptr : it->second;
}

void RemoteSkillProvider::Store(const std::string& name, skills::SkillPtr skill) const {
  std::unique_lock lock(mu_);
  // A later skill under the same name replaces the earlier one; those who already hold the old
  // pointer keep the old skill.
  cache_[name] = std::move(skill);
}

std::vector<skills::SkillPtr> RemoteSkillProvider::List() const {
  if (skill_ids_.empty()) return {};
  v1::ListSkillsRequest request;
  for (const std::string& id : skill_ids_) request.add_skill_ids(id);
  v1::ListSkillsResponse response;
  grpc::Status status = kNoClient;
  // The temporary context lives until the end of the full expression, which is long enough because
  // the call is synchronous.
  if (client_) status = client_->ListSkills(CallContext(call_timeout_).get(), request, &response);
  if (!status.ok()) {
    std::vector<skills::SkillPtr> cached;
    // Taken only now that the call is over, so a slow platform does not block other threads' cache
    // access. The result may include skills that `Get` loaded and that were never in `skill_ids_`.
    std::shared_lock lock(mu_);
    for (const auto& [name, skill] : cache_) cached.push_back(skill);
    return cached;
  }
  std::vector<skills::SkillPtr> out;
  out.reserve(response.skills_size());
  for (const v1::SkillInfo& info : response.skills()) {
    skills::SkillPtr skill = SkillFromInfo(&info, /*trusted=*/true);
    // Cached under the platform's name, so a later `Get` of that name makes no call and returns
    // this same trusted object.
    Store(info.name(), skill);
    out.push_back(std::move(skill));
  }
  return out;
}

Result<skills::SkillPtr> RemoteSkillProvider::Get(std::string_view name) const {
  if (skills::SkillPtr hit = Cached(name)) return hit;
  v1::LoadSkillRequest request;
  request.set_skill_name(std::string(name));
  v1::LoadSkillResponse response;
  grpc::Status status = kNoClient;
  if (client_) status = client_->LoadSkill(CallContext(call_timeout_).get(), request, &response);
  if (!status.ok()) {
    // A concurrent List or Get may have filled it meanwhile.
    if (skills::SkillPtr hit = Cached(name)) return hit;
    return Fail(skills::ErrSkillNotFound(name));
  }
  skills::SkillPtr skill =
      SkillFromInfo(response.has_skill() ? &response.skill() : nullptr, /*trusted=*/false);
  Store(std::string(name), skill);
  return skill;
}

Result<std::vector<skills::DirEntry>> RemoteSkillProvider::ListFiles(std::string_view,
                                                                     std::string_view) const {
  return Fail("list_skill_files not supported for remote skills");
}

Result<std::vector<skills::Resource>> RemoteSkillProvider::ListResources(std::string_view) const {
  return std::vector<skills::Resource>{};
}

Result<std::string> RemoteSkillProvider::LoadResource(std::string_view name,
                                                      std::string_view path) const {
  v1::LoadSkillResourceRequest request;
  request.set_skill_name(std::string(name));
  request.set_resource_path(std::string(path));
  v1::LoadSkillResourceResponse response;
  grpc::Status status = kNoClient;
  if (client_) {
    status = client_->LoadSkillResource(CallContext(call_timeout_).get(), request, &response);
  }
  // Unlike `Get`, this keeps the status code and text, as there is no cached content to fall back
  // on.
  if (!status.ok()) return Fail(llm::StatusError(status));
  return response.content();
}

Result<std::string> RemoteSkillProvider::ReadFile(std::string_view name,
                                                  std::string_view path) const {
  return LoadResource(name, path);
}

}  // namespace korvanth::worker::heartbeat
