/*
 * Builds four read-only tools that let a model find skills, load one skill's instructions, and
 * list or read the files in its directory. Each handler captures the shared registry by value, so
 * the registry lives as long as any of the tools. A call goes from its JSON arguments through
 * checks to a registry lookup, and the outcome becomes one text. Bad arguments and failed lookups
 * come back as error results inside a successful Result, so the reason reaches the caller as
 * ordinary tool output.
 */
#include <fmt/format.h>

#include "skills/hook.h"
#include "util/json.h"

namespace korvanth::skills {
namespace {

namespace tools = core::tools;

// A parameter as text; anything but a JSON string is empty text.
std::string TextArg(const tools::Request& req, const char* key) {
  // Callers cannot tell a wrong type from an absent key: a path of 5 lists the root in
  // list_skill_files and counts as a missing parameter in read_skill_file.
  if (!req.arguments.is_object()) return {};
  auto it = req.arguments.find(key);
  if (it == req.arguments.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

tools::Tool ListSkillsTool(std::shared_ptr<Registry> registry) {
  return tools::NewTool(
      "list_skills", tools::kReadOnly,
      tools::WithDescription("List all available skills that can be loaded.\n"
                             "Returns skill names and descriptions for discovery.\n"
                             "Use this tool first to see what skills are available."),
      tools::WithToolHandler(
          [registry](const Context&, const tools::Request&) -> korvanth::Result<tools::ToolResult> {
            // The registry is asked at every call, not when the tool is built, so the answer
            // follows its current contents.
            std::vector<SkillPtr> skills = registry->List();
            if (skills.empty()) return tools::NewToolResultText("No skills available.");
            std::string text = "Available skills:\n\n";
            for (const SkillPtr& s : skills) {
              // A null entry is skipped rather than dereferenced.
              if (s) text += fmt::format("- {}: {}\n", s->name, s->description);
            }
            text += "\nUse load_skill(name) to load a skill's instructions.";
            return tools::NewToolResultText(std::move(text));
          }));
}

tools::Tool LoadSkillTool(std::shared_ptr<Registry> registry) {
  return tools::NewTool(
      "load_skill", tools::kReadOnly,
      tools::WithDescription(
          "Load and return the complete instructions for a skill.\n"
          "Use this after discovering skills with list_skills to get the full instructions.\n"
          "The instructions will be added to the conversation context."),
      tools::WithString("name", tools::Required(),
                        tools::Description("The name of the skill to load")),
      tools::WithToolHandler([registry](const Context&, const tools::Request& req)
                                 -> korvanth::Result<tools::ToolResult> {
        // Points into the request's arguments, so nothing is copied; it stays null when the
        // arguments are no object or lack the key.
        const nlohmann::json* name = nullptr;
        if (req.arguments.is_object()) {
          auto it = req.arguments.find("name");
          if (it != req.arguments.end()) name = &*it;
        }
        // An empty string passes this check and goes on to the registry; only an absent or
        // non-string name is turned away here.
        if (name == nullptr || !name->is_string()) {
          return tools::NewToolResultError("name parameter is required");
        }
        auto skill = registry->Get(name->get<std::string>());
        // Two failures meet here: an error from the registry, which brings its own message, and a
        // successful lookup holding a null pointer, which has none and gets the not-found text.
        if (!skill || !*skill) {
          std::string why = skill ? ErrSkillNotFound(name->get<std::string>()).message()
                                  : skill.error().message();
          return tools::NewToolResultError(fmt::format("Failed to load skill: {}", why));
        }
        // The first star unwraps the result and the second the pointer; the check above covers
        // both. The reference is good only while the looked-up value stays in scope.
        const Skill& s = **skill;
        nlohmann::json obj = nlohmann::json::object();
        // A skill without front matter yields an object with no allowed_tools key at all, so a
        // reader must allow for its absence. The JSON object sorts its keys, so the order of these
        // assignments does not matter.
        if (s.frontmatter) obj["allowed_tools"] = s.frontmatter->allowed_tools;
        obj["description"] = s.description;
        obj["instructions"] = s.instructions;
        obj["name"] = s.name;
        return tools::NewToolResultText(EncodeJSON(obj, {.escape_html = true, .indent = 2}));
      }));
}

// For skill "plotly", path "ref" and two entries, a directory "x" and a 12-byte "a.md", the text
// starts "Contents of plotly/ref (2 items):" and goes on with "[DIR]  x/" and "[FILE] a.md (12
// bytes)". The extra space after [DIR] lines the names up.
std::string ListingText(std::string_view skill, std::string_view path,
                        const std::vector<DirEntry>& entries) {
  std::string shown = path.empty() ? std::string(skill) : fmt::format("{}/{}", skill, path);
  std::string text = fmt::format("Contents of {} ({} items):\n\n", shown, entries.size());
  for (const DirEntry& e : entries) {
    if (e.is_dir) {
      text += fmt::format("[DIR]  {}/\n", e.name);
    } else if (e.size) {
      // The test is for a known size, not a non-zero one: an empty file still shows "(0 bytes)".
      text += fmt::format("[FILE] {} ({} bytes)\n", e.name, *e.size);
    } else {
      text += fmt::format("[FILE] {}\n", e.name);
    }
  }
  text += "\nUse read_skill_file(skill_name, path) to read any file.";
  return text;
}

tools::Tool ListSkillFilesTool(std::shared_ptr<Registry> registry) {
  return tools::NewTool(
      "list_skill_files", tools::kReadOnly,
      tools::WithDescription(
          "List files and directories within a skill's directory.\n"
          "Use this to explore what's inside a skill - sub-skills, scripts, references, "
          "examples, etc.\n"
          "Leave path empty to list the root directory, or specify a sub-path to browse deeper."),
      tools::WithString("skill_name", tools::Required(),
                        tools::Description("The name of the skill to explore")),
      tools::WithString("path",
                        tools::Description("Sub-path within the skill directory (empty for root)")),
      tools::WithToolHandler([registry](const Context&, const tools::Request& req)
                                 -> korvanth::Result<tools::ToolResult> {
        std::string skill = TextArg(req, "skill_name");
        std::string path = TextArg(req, "path");
        // Only the skill name is mandatory; an empty path is a valid request for the root.
        if (skill.empty()) return tools::NewToolResultError("skill_name parameter is required");
        auto entries = registry->ListFiles(skill, path);
        if (!entries) {
          return tools::NewToolResultError(
              fmt::format("Failed to list files: {}", entries.error().message()));
        }
        // An empty directory gets its own sentence, so ListingText is reached with at least one
        // entry.
        if (entries->empty()) return tools::NewToolResultText("Directory is empty.");
        return tools::NewToolResultText(ListingText(skill, path, *entries));
      }));
}

tools::Tool ReadSkillFileTool(std::shared_ptr<Registry> registry) {
  return tools::NewTool(
      "read_skill_file", tools::kReadOnly,
      tools::WithDescription(
          "Read any file within a skill's directory tree.\n"
          "Use list_skill_files first to discover available files, then read them with this "
          "tool."),
      tools::WithString("skill_name", tools::Required(),
                        tools::Description("The name of the skill")),
      tools::WithString("path", tools::Required(),
                        tools::Description("The file path relative to the skill root (e.g., "
                                           "'plotly/SKILL.md' or 'references/api.md')")),
      tools::WithToolHandler([registry](const Context&, const tools::Request& req)
                                 -> korvanth::Result<tools::ToolResult> {
        std::string skill = TextArg(req, "skill_name");
        std::string path = TextArg(req, "path");
        // This case comes first so that one reply names both gaps; otherwise the caller would mend
        // one and learn of the other a call later.
        if (skill.empty() && path.empty()) {
          return tools::NewToolResultError("skill_name and path parameters are required");
        }
        if (skill.empty()) {
          return tools::NewToolResultError(
              "skill_name parameter is required: the name of the skill whose file to read");
        }
        if (path.empty()) {
          return tools::NewToolResultError(
              "path parameter is required: the file path relative to the skill's base path");
        }
        auto data = registry->ReadFile(skill, path);
        if (!data) {
          return tools::NewToolResultError(
              fmt::format("Failed to read file: {}", data.error().message()));
        }
        // The file goes back whole, with no heading or cut added here. The lookup result is not
        // used again, so its text can be moved out.
        return tools::NewToolResultText(std::move(*data));
      }));
}

}  // namespace

// The registry must not be null, since the handlers call it without a check. Each tool takes its
// own shared reference, so the caller may drop its pointer afterwards.
std::vector<tools::Tool> NewSkillTools(std::shared_ptr<Registry> registry) {
  return {ListSkillsTool(registry), LoadSkillTool(registry), ListSkillFilesTool(registry),
          ReadSkillFileTool(registry)};
}

}  // namespace korvanth::skills
