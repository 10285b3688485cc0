/*
 * Presents the registry's skills to the model in two ways: as callable tools when an agent run
 * starts, and as a system prompt before each model call. The prompt is the fixed template with two
 * placeholders filled from the registry's current list and locations, every inserted text being
 * escaped on the way in. The hook keeps no state but the registry pointer, which both callbacks
 * use without a null check, so it must be set.
 */
#include "skills/hook.h"

#include <algorithm>

namespace korvanth::skills {
namespace {

// BuildSkillsPrompt fills the two names in braces. A test pins the length of this text at 1486
// bytes, so a change of wording needs that number changed too.
constexpr std::string_view kTemplate = R"tpl(<skills_system>
You have access to a skills library that provides specialized capabilities and domain knowledge.

{skills_locations}

**Available Skills:**

{skills_list}

**How to Use Skills (Progressive Disclosure):**

Skills follow a **progressive disclosure** pattern - you see their name and description above, but only read full instructions when needed:

1. **Recognize when a skill applies**: Check if the user's task matches a skill's description
2. **Read the skill's full instructions**: Use `load_skill(name)` to get the complete SKILL.md content
3. **Explore skill contents**: Use `list_skill_files(name)` to see scripts, references, examples and other support files
4. **Read specific files**: Use `read_skill_file(name, path)` to read any file within a skill's directory tree

**When to Use Skills:**

- The user's request matches a skill's domain
- You need specialized knowledge or structured workflows
- A skill provides proven patterns for complex tasks

**Example Workflow:**

User: "帮我画一个火山图"
1. `list_skills()` → find the most relevant skill name from the current registry
2. `load_skill("<skill-name>")` → read its full instructions
3. `list_skill_files("<skill-name>")` → inspect its supporting files
4. `read_skill_file("<skill-name>", "<a path from step 3>")` → read a specific reference or script when needed

Remember: Skills make you more capable and consistent. When in doubt, check if a skill exists for the task!
</skills_system>
)tpl";

// Only the text is escaped; the tag is written as given and must already be a valid name.
void Element(std::string& out, std::string_view tag, std::string_view text) {
  out += "<";
  out += tag;
  out += ">";
  out += EscapeXML(text);
  out += "</";
  out += tag;
  out += ">\n";
}

void ReplaceOnce(std::string& text, std::string_view placeholder, std::string_view value) {
  size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

// One pass over the input, so the "&" of an entity just written is not escaped again: "<" gives
// "&lt;", not "&amp;lt;". Quotes stay as they are, which suits element text but not attribute
// values.
std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string BuildSkillsPrompt(std::vector<SkillPtr> skills,
                              const std::vector<std::string>& locations) {
  // Must come before the sort, whose comparison dereferences the pointers.
  std::erase(skills, nullptr);
  // Stable, so skills of equal name keep the order in which they were passed.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const SkillPtr& a, const SkillPtr& b) { return a->name < b->name; });
  std::string locs = "<skills_locations>\n";
  for (const std::string& path : locations) Element(locs, "dir_path", path);
  locs += "</skills_locations>\n";

  std::string list = "<available_skills>\n";
  for (const SkillPtr& skill : skills) {
    list += "<skill>\n";
    Element(list, "name", skill->name);
    Element(list, "description", skill->description);
    Element(list, "dir_path", skill->base_path);
    // Only trusted skills have their instructions put straight into the prompt. For the others the
    // model sees name, description and path, and has to call load_skill for the rest.
    if (skill->trusted && !skill->instructions.empty()) {
      Element(list, "instructions", skill->instructions);
    }
    list += "</skill>\n";
  }
  list += "</available_skills>";

  // The list goes in first: whatever its texts hold lies after the
  // locations placeholder, so the first match of that is still the
  // template's own.
  std::string out(kTemplate);
  // The template must contain this placeholder: with npos as the position, replace would throw.
  size_t list_at = out.find("{skills_list}");
  out.replace(list_at, std::string_view("{skills_list}").size(), list);
  ReplaceOnce(out, "{skills_locations}", locs);
  return out;
}

Hook::Hook(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

Status Hook::BeforeAgent(const Context&, core::session::Session&,
                         core::session::AgentRequest* request) {
  // A null request is accepted and leaves nothing to do.
  if (request == nullptr) return {};
  std::vector<std::shared_ptr<const core::tools::Tool>> tools;
  // The returned vector is a temporary that lives as long as the loop, so each tool can be moved
  // out of it instead of copied.
  for (core::tools::Tool& tool : NewSkillTools(registry_)) {
    tools.push_back(std::make_shared<const core::tools::Tool>(std::move(tool)));
  }
  request->AppendTools(std::move(tools));
  return {};
}

Status Hook::BeforeModel(const Context&, core::session::Session&,
                         core::providers::Request& request) {
  std::vector<SkillPtr> skills = registry_->List();
  // With no skills the prompt is left out altogether, so the model is not told of an empty
  // library.
  if (skills.empty()) return {};
  request.AppendSystemPrompt({BuildSkillsPrompt(std::move(skills), registry_->Locations())});
  return {};
}

}  // namespace korvanth::skills
