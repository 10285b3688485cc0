// The platform's skills of one task as a skills Provider: `List` asks the
// platform for the task's skill ids every time (its answers are trusted),
// `Get` loads one skill by name (untrusted) and keeps every skill it has
// seen in a cache that only grows.
//
//   auto remote = heartbeat::NewRemoteSkillProvider(stub, dispatch.skill_ids());
//   auto skills = skills::NewCompositeProvider(remote, worker_local_provider);
//
// The client is the one of the connection current when the task's agent is
// prepared; after a reconnection its calls fail and the cache answers. Every
// platform call ends within the provider's call timeout, so a platform that
// never answers cannot hold up the model calls that list skills. Safe from
// several threads; no lock is held during a call.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill.h"
#include "util/time.h"
#include "worker/v1/worker.grpc.pb.h"

namespace korvanth::worker::heartbeat {

// How long one skill call waits for the platform.
inline constexpr Duration kRemoteSkillCallTimeout = std::chrono::seconds(20);

// The base path of a remote skill: "remote://" and its name.
inline constexpr std::string_view kRemoteSkillScheme = "remote://";

class RemoteSkillProvider final : public skills::Provider {
 public:
  // `client` may be null: every call then fails as a failed call would.
  RemoteSkillProvider(std::shared_ptr<::worker::v1::WorkerService::StubInterface> client,
                      std::vector<std::string> skill_ids,
                      Duration call_timeout = kRemoteSkillCallTimeout);

  // The skill by name: from the cache, else loaded (and cached under `name`,
  // whatever name the platform gives it). "skill not found: <name>" when the
  // load fails and the cache has none; the platform's error is not passed on.
  Result<skills::SkillPtr> Get(std::string_view name) const override;
  // The task's skills in the platform's order; nothing (and no call) without
  // skill ids; the cached skills, in no particular order, when the call fails.
  std::vector<skills::SkillPtr> List() const override;
  // Always "list_skill_files not supported for remote skills".
  Result<std::vector<skills::DirEntry>> ListFiles(std::string_view name,
                                                  std::string_view path) const override;
  // Always an empty list.
  Result<std::vector<skills::Resource>> ListResources(std::string_view name) const override;
  // The file's content from the platform, or the call's error ("rpc error:
  // code = ... desc = ..."). Nothing is cached.
  Result<std::string> LoadResource(std::string_view name, std::string_view path) const override;
  Result<std::string> ReadFile(std::string_view name, std::string_view path) const override;

 private:
  skills::SkillPtr Cached(std::string_view name) const;
  void Store(const std::string& name, skills::SkillPtr skill) const;

  std::shared_ptr<::worker::v1::WorkerService::StubInterface> client_;
  std::vector<std::string> skill_ids_;
  Duration call_timeout_;
  mutable std::shared_mutex mu_;
  mutable std::map<std::string, skills::SkillPtr, std::less<>> cache_;  // guarded by mu_
};

inline std::shared_ptr<RemoteSkillProvider> NewRemoteSkillProvider(
    std::shared_ptr<::worker::v1::WorkerService::StubInterface> client,
    std::vector<std::string> skill_ids, Duration call_timeout = kRemoteSkillCallTimeout) {
  return std::make_shared<RemoteSkillProvider>(std::move(client), std::move(skill_ids),
                                               call_timeout);
}

// The skill a SkillInfo describes (empty texts for a null one).
skills::SkillPtr SkillFromInfo(const ::worker::v1::SkillInfo* info, bool trusted);

}  // namespace korvanth::worker::heartbeat
