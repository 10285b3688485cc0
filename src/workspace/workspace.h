// The workspace: a directory of Markdown files through which the user shapes
// the agent. Four of them form the system prompt, MEMORY.md and the recent
// daily notes open every new session, TOOLS.md holds the user's own notes and
// HEARTBEAT.md the heartbeat checklist.
//
//   workspace::Workspace ws = workspace::NewWorkspace(cfg.WorkspacePath(), cfg.MemoryPath());
//   KV_ASSIGN_OR_RETURN(auto content, ws.Load());
//   std::string prompt = workspace::ComposeSystemPrompt(&content);
//
// A Workspace is a light value made per use; it caches nothing, so edits of
// the files take effect at the next Load. No locking: concurrent writers of
// the same files are not coordinated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/message.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::workspace {

using FileRole = std::string_view;
inline constexpr FileRole kRoleSystemPrompt = "system_prompt";
inline constexpr FileRole kRoleMemory = "memory";
inline constexpr FileRole kRoleGuidance = "guidance";
inline constexpr FileRole kRoleOptional = "optional";

struct FileSpec {
  std::string name;
  FileRole role;
  bool required = false;
};

// The seven files in prompt order: AGENTS.md, SOUL.md, ENVIRONMENT.md,
// IDENTITY.md (system prompt), MEMORY.md (memory), TOOLS.md (guidance),
// HEARTBEAT.md (optional). None is required.
const std::vector<FileSpec>& DefaultFiles();

struct LoadedContent {
  std::vector<std::string> system_prompts;           // in file order, untrimmed
  std::vector<core::types::Message> memory_history;  // role "agent", no time stamps
};

struct PathsInfo {
  std::string data_dir;
  std::string workspace;
  std::string sessions;
  std::string memory;
  std::string state;
};

struct SystemInfo {
  std::string os;
  std::string arch;
  std::string hostname;
};

// What templates may refer to: {{.Paths.DataDir}}, {{.System.OS}}, ... Either
// part may be absent; {{if .System}} tells.
struct TemplateParams {
  std::optional<PathsInfo> paths;
  std::optional<SystemInfo> system;
};

// The built-in templates by file name: ENVIRONMENT.md, IDENTITY.md, MEMORY.md,
// TOOLS.md and HEARTBEAT.md.
const std::vector<std::pair<std::string, std::string>>& BuiltinTemplates();

// Renders `text` as a template named "workspace" with `params` (null counts
// as empty params). Supports field references ({{.System.Hostname}}),
// {{if}}/{{else}}/{{end}} on them, and "{{-"/"-}}" trimming. Parse and
// execution errors read "template: workspace:<line>: ...".
Result<std::string> RenderTemplate(std::string_view text, const TemplateParams* params);

// The prompt texts trimmed, empty ones dropped, joined by a blank line; empty
// for null content or no texts.
std::string ComposeSystemPrompt(const LoadedContent* content);

class Workspace {
 public:
  // Over the two directories; a leading "~/" of either becomes the home
  // directory (unchanged when no home is known). Touches nothing on disk.
  Workspace(std::string_view base, std::string_view memory);

  // The prompt texts, then MEMORY.md as "[Long-Term Memory]" and the daily
  // notes dated (UTC) today or yesterday, oldest first, as "[Recent Memory
  // Context]". Missing files are normal; only an unreadable MEMORY.md fails
  // ("failed to load memory file MEMORY.md: ...").
  Result<LoadedContent> Load() const;
  // Load as of `now` (the notes' window is counted from it).
  Result<LoadedContent> LoadAt(const Time& now) const;

  // The text of one file of the base directory as stored; empty without
  // error when it does not exist.
  Result<std::string> LoadFile(std::string_view name) const;

  // Makes the base and memory directories and writes each built-in template
  // whose file does not exist yet; never touches an existing file. Returns
  // the created names (empty when all existed). Stops at the first failure.
  // The directories are made 0700 and the files 0600: the workspace comes to
  // hold the user's private notes and memory.
  Result<std::vector<std::string>> InitWithParams(const TemplateParams* params) const;

  const std::string& BasePath() const { return base_; }
  const std::string& Root() const { return base_; }
  const std::string& MemoryPath() const { return memory_; }
  std::string SkillsPath() const;
  bool Exists() const;
  const std::vector<FileSpec>& Files() const { return DefaultFiles(); }

  // Path operations: a relative path is joined to the base path (no
  // confinement); an empty one means the base directory itself.
  Status EnsureDir(std::string_view path) const;
  Status MkdirAll(std::string_view path) const;
  Result<std::vector<std::string>> Ls(std::string_view path) const;
  Result<std::string> Read(std::string_view path) const;
  Status Write(std::string_view path, std::string_view text) const;
  // Removes a file or a whole tree; nothing there is no failure.
  Status Delete(std::string_view path) const;
  void SetRoot(std::string_view base);

 private:
  std::string AbsolutePath(std::string_view path) const;

  std::string base_;
  std::string memory_;
};

inline Workspace NewWorkspace(std::string_view base, std::string_view memory) {
  return Workspace(base, memory);
}

}  // namespace korvanth::workspace
