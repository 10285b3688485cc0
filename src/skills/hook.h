// The skills session hook: the four skill tools at the start of every agent
// run, and the skills system prompt before every model call, both built
// afresh from the registry each time so that skills added or removed between
// calls are seen at the next one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/session/hooks.h"
#include "core/tools/tool.h"
#include "skills/registry.h"

namespace korvanth::skills {

class Hook : public core::session::BeforeAgentHook, public core::session::BeforeModelHook {
 public:
  explicit Hook(std::shared_ptr<Registry> registry);

  // Appends the skill tools to the request. Never fails.
  Status BeforeAgent(const Context& ctx, core::session::Session& session,
                     core::session::AgentRequest* request) override;
  // Appends the skills system prompt when the registry lists any skill.
  // Never fails.
  Status BeforeModel(const Context& ctx, core::session::Session& session,
                     core::providers::Request& request) override;

 private:
  std::shared_ptr<Registry> registry_;
};

inline std::shared_ptr<Hook> NewHook(std::shared_ptr<Registry> registry) {
  return std::make_shared<Hook>(std::move(registry));
}

// list_skills, load_skill, list_skill_files and read_skill_file over the
// registry, in that order. The tools keep the registry alive.
std::vector<core::tools::Tool> NewSkillTools(std::shared_ptr<Registry> registry);

// The skills system prompt for `skills` (sorted here by name) with the
// registry's locations.
std::string BuildSkillsPrompt(std::vector<SkillPtr> skills,
                              const std::vector<std::string>& locations);

// "&" as "&amp;", then "<" and ">" as "&lt;" and "&gt;".
std::string EscapeXML(std::string_view text);

}  // namespace korvanth::skills
