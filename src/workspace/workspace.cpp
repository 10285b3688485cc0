/*
 * Turns a directory of Markdown files into the opening parts of an agent session, and offers plain
 * path operations on the same directory. LoadAt walks the DefaultFiles table twice, first for
 * prompt texts and then for memory, and adds the dated notes that RecentMemoryLogs picks from the
 * memory directory; ComposeSystemPrompt joins the prompt texts afterwards. InitWithParams makes
 * both directories and renders the built-in templates, but loading does not depend on it, since
 * LoadFile turns an absent file into empty text. The methods share just the two directory paths.
 */
#include "workspace/workspace.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "config/config.h"
#include "config/files.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::workspace {
namespace {

namespace files = config::files;

// Ages 0 and 1 pass the check in RecentMemoryLogs, which means today and yesterday.
constexpr int kRecentMemoryDays = 2;

// Only a leading "~/" is expanded: "~" alone and "~x/y" come back unchanged, as does the path when
// no home is known.
std::string ExpandHome(std::string_view path) {
  if (!path.starts_with("~/")) return std::string(path);
  std::string home = config::HomeDir();
  if (home.empty()) return std::string(path);
  return filepath::Join({home, path.substr(2)});
}

// "[header]\n\n<text>" as an opening message, or nothing when the text is
// empty or only the template's heading.
std::optional<core::types::Message> FormatMemoryMessage(std::string_view header,
                                                        std::string_view text) {
  // Trimming comes before the comparison, so a heading followed by blank lines still counts as
  // empty. The message carries the trimmed text too.
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty() || trimmed == "# MEMORY.md") return std::nullopt;
  core::types::Message m;
  m.role = core::types::kRoleAgent;
  m.content = std::string(header) + "\n\n" + trimmed;
  return m;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Midnight UTC of a "YYYY-MM-DD" name, or nothing when it is no real date.
std::optional<Time> ParseDate(std::string_view s) {
  // The length is tested first, which keeps the indexing and the fixed slices below in bounds.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  // Has to precede std::stoi, which throws on text without digits and would accept a sign or
  // leading space, as in "+1".
  if (!AllDigits(y) || !AllDigits(m) || !AllDigits(d)) return std::nullopt;
  int year = std::stoi(std::string(y)), month = std::stoi(std::string(m)),
      day = std::stoi(std::string(d));
  // The month is checked before it indexes kDays.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gets 29 days in 2024 and 2000 but 28 in 1900 and 2026, so "2026-02-30" is rejected.
  int max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > max_day) return std::nullopt;
  return Time::FromCivilUTC(year, month, day);
}

Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    // The view points into storage that the next readdir may overwrite; emplace_back below makes
    // the copy that is kept.
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order. Sorting by bytes also sorts "YYYY-MM-DD" names by date, which is
  // what makes RecentMemoryLogs return the oldest note first.
  std::sort(names.begin(), names.end());
  return names;
}

// The daily notes whose date lies less than `days` whole days before `now`
// (or less than a day after it), oldest first.
std::vector<std::string> RecentMemoryLogs(const std::string& dir, const Time& now, int days) {
  std::vector<std::string> notes;
  auto names = ListNames(dir);
  // A memory directory that is missing or cannot be opened means no notes, not a failed load.
  if (!names) return notes;
  for (const std::string& name : *names) {
    if (!name.ends_with(".md")) continue;
    auto date = ParseDate(std::string_view(name).substr(0, name.size() - 3));
    if (!date) continue;
    // Whole days, truncated toward zero as a signed count of hours / 24.
    double hours = static_cast<double>(now.Sub(*date).count()) / 3.6e12;
    // Truncation decides the edges: 25.5 hours back gives 1 and is kept, 49.5 gives 2 and is
    // dropped, while 22.5 hours ahead gives 0 and is kept.
    int age = static_cast<int>(hours / 24);
    if (age < 0 || age >= days) continue;
    auto text = files::ReadFile(filepath::Join({dir, name}));
    // An unreadable note is skipped, unlike an unreadable MEMORY.md, which fails LoadAt.
    if (!text) continue;
    notes.push_back(std::move(*text));
  }
  return notes;
}

}  // namespace

// The order here is the order of the prompt texts. LoadAt acts on the system prompt and memory
// roles; entries with the other two roles are not loaded by it.
const std::vector<FileSpec>& DefaultFiles() {
  static const std::vector<FileSpec> specs = {
      {"AGENTS.md", kRoleSystemPrompt, false},
      {"SOUL.md", kRoleSystemPrompt, false},
      {"ENVIRONMENT.md", kRoleSystemPrompt, false},
      {"IDENTITY.md", kRoleSystemPrompt, false},
      {"MEMORY.md", kRoleMemory, false},
      {"TOOLS.md", kRoleGuidance, false},
      {"HEARTBEAT.md", kRoleOptional, false},
  };
  return specs;
}

std::string ComposeSystemPrompt(const LoadedContent* content) {
  if (content == nullptr) return "";
  std::string out;
  for (const std::string& p : content->system_prompts) {
    std::string t = TrimSpace(p);
    if (t.empty()) continue;
    // The separator depends on what has been written so far, not on the index, so a blank first
    // text leaves no leading gap.
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

Workspace::Workspace(std::string_view base, std::string_view memory)
    : base_(ExpandHome(base)), memory_(ExpandHome(memory)) {}

Result<LoadedContent> Workspace::Load() const { return LoadAt(Time::NowUTC()); }

Result<LoadedContent> Workspace::LoadAt(const Time& now) const {
  LoadedContent content;
  for (const FileSpec& spec : Files()) {
    if (spec.role != kRoleSystemPrompt) continue;
    auto text = LoadFile(spec.name);
    if (!text) {
      // An absent file never gets here, because LoadFile reports it as empty text. This branch
      // sees other read errors, which are ignored unless the spec is required.
      if (spec.required) {
        return Fail(Errorf("failed to load required file {}: {}", spec.name, text.error()));
      }
      continue;
    }
    // Text of whitespace alone is not empty and is stored; ComposeSystemPrompt drops it later.
    if (!text->empty()) content.system_prompts.push_back(std::move(*text));
  }
  for (const FileSpec& spec : Files()) {
    if (spec.role != kRoleMemory) continue;
    auto text = LoadFile(spec.name);
    if (!text) return Fail(Errorf("failed to load memory file {}: {}", spec.name, text.error()));
    if (auto m = FormatMemoryMessage("[Long-Term Memory]", *text)) {
      content.memory_history.push_back(std::move(*m));
    }
  }
  std::vector<std::string> notes = RecentMemoryLogs(memory_, now, kRecentMemoryDays);
  if (!notes.empty()) {
    core::types::Message m;
    m.role = core::types::kRoleAgent;
    m.content = "[Recent Memory Context]\n\n";
    // Notes are joined as stored, so one ending in a newline puts three newlines before the "---".
    for (size_t i = 0; i < notes.size(); ++i) {
      if (i > 0) m.content += "\n\n---\n\n";
      m.content += notes[i];
    }
    content.memory_history.push_back(std::move(m));
  }
  return content;
}

Result<std::string> Workspace::LoadFile(std::string_view name) const {
  auto text = files::ReadFile(filepath::Join({base_, name}));
  // Only "does not exist" becomes empty text; other errors, such as the path being a directory, go
  // back to the caller.
  if (!text && text.error().Is(kErrNotExist)) return std::string();
  return text;
}

Result<std::vector<std::string>> Workspace::InitWithParams(const TemplateParams* params) const {
  KV_RETURN_IF_ERROR(files::MkdirAll(base_, 0700));
  KV_RETURN_IF_ERROR(files::MkdirAll(memory_, 0700));
  std::vector<std::string> created;
  for (const auto& [name, text] : BuiltinTemplates()) {
    std::string path = filepath::Join({base_, name});
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
    // Rendering finishes before the file is created, so a template error leaves no partial file
    // behind.
    KV_ASSIGN_OR_RETURN(std::string rendered, RenderTemplate(text, params));
    // The stat above merely spares needless rendering. Exclusive creation is what protects a file
    // that appears between the two calls.
    auto written = files::WriteFile(path, rendered, 0600, /*exclusive=*/true);
    if (!written) {
      if (written.error().Is(kErrExist)) continue;  // made meanwhile: never touched
      return Fail(written.error());
    }
    created.push_back(name);
  }
  return created;
}

std::string Workspace::SkillsPath() const { return filepath::Join({base_, "skills"}); }

bool Workspace::Exists() const { return files::Exists(base_); }

std::string Workspace::AbsolutePath(std::string_view path) const {
  if (filepath::IsAbs(path)) return std::string(path);
  return filepath::Join({base_, path});
}

Status Workspace::EnsureDir(std::string_view path) const {
  return files::MkdirAll(path.empty() ? base_ : AbsolutePath(path), 0755);
}

Status Workspace::MkdirAll(std::string_view path) const { return EnsureDir(path); }

Result<std::vector<std::string>> Workspace::Ls(std::string_view path) const {
  return ListNames(AbsolutePath(path));
}

Result<std::string> Workspace::Read(std::string_view path) const {
  return files::ReadFile(AbsolutePath(path));
}

Status Workspace::Write(std::string_view path, std::string_view text) const {
  std::string p = AbsolutePath(path);
  // The parent is made first, so writing "a/b.txt" works even when neither "a" nor the base
  // directory exists.
  KV_RETURN_IF_ERROR(files::MkdirAll(filepath::Dir(p), 0755));
  return files::WriteFile(p, text, 0644, /*exclusive=*/false);
}

Status Workspace::Delete(std::string_view path) const {
  std::error_code ec;
  std::string p = AbsolutePath(path);
  // The error_code overload reports failure through ec instead of throwing, and a path that does
  // not exist sets no error.
  std::filesystem::remove_all(p, ec);
  if (ec) return Fail(PathError("unlinkat", p, ec.value()));
  return {};
}

// Replaces the base alone; the daily notes are still read from the memory directory given at
// construction.
void Workspace::SetRoot(std::string_view base) { base_ = ExpandHome(base); }

}  // namespace korvanth::workspace
