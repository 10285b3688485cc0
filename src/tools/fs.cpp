/*
 * Implements the file tools: read, write, list, delete, mkdir and edit. NewFsTools puts the
 * executor, the optional dispatcher and the normalised context into one shared state, and Handle
 * binds each handler to it. Apart from listing, which runs ls through the executor, a handler
 * validates its arguments, has the path checked, and then acts through the dispatcher with the
 * checked path or through localfs with the resolved target. Bad arguments and failed file
 * operations come back as error results the model can read; only listing also returns a failed
 * Result, when the command could not be run properly.
 */
#include "tools/fs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "sandbox/output.h"
#include "shellcmd/quote.h"
#include "tools/local_fs.h"
#include "tools/policy.h"
#include "tools/results.h"
#include "util/filepath.h"
#include "util/text.h"
#include "util/uuid.h"

namespace korvanth::tools {
namespace {

using core::tools::NewToolResultError;
using core::tools::NewToolResultText;
using core::tools::Request;
using sandbox::WorkdirFileInfo;

// Passed to the local atomic write, and used on the dispatcher route unless an existing file
// supplies its own permission bits.
constexpr uint32_t kFileMode = 0644;
constexpr uint32_t kDirMode = 0755;

// What every handler shares; read-only after construction.
struct FsState {
  // May be null: ListHandler tests for that, and the other handlers pass the raw pointer on to the
  // path checks.
  std::shared_ptr<sandbox::Executor> exec;
  std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher;  // may be null
  sandbox::ExecutionContext ctx;                           // normalised

  // Through the dispatcher the given path (the other process resolves it
  // itself); here the checked target, acted on without following links.
  korvanth::Result<WorkdirFileInfo> Stat(const Context& c, const CheckedPath& path) const {
    return dispatcher ? dispatcher->Stat(c, path.path) : localfs::Stat(path.target);
  }
  korvanth::Status Write(const Context& c, const CheckedPath& path, std::string_view data) const;
};

using Handler = korvanth::Result<ToolResult> (*)(const FsState&, const Context&, const Request&);

// The pointer refers into args and is valid only as long as the request is. A key present with a
// JSON null gives a non-null pointer, so callers must still test the type.
const nlohmann::json* Arg(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// The string argument, or nothing when it is missing, not a string or empty.
std::optional<std::string> NonEmptyString(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = Arg(args, name);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return {};
  return v->get<std::string>();
}

std::string TempSibling(const std::string& path) {
  std::string id = NewUUID();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  // For "/w/a.txt" this gives "/w/.a.txt.tmp-" plus the id. Staying in the target's directory lets
  // the later rename replace the target without crossing file systems, and the fresh id keeps
  // parallel writes from sharing a temporary file.
  return filepath::Join({filepath::Dir(path), "." + filepath::Base(path) + ".tmp-" + id});
}

// WriteHandler and EditHandler both store their result through here. The local route leaves
// atomicity to localfs; the dispatcher route builds it from stat, write and rename, in that order.
korvanth::Status FsState::Write(const Context& c, const CheckedPath& checked,
                                std::string_view data) const {
  if (!dispatcher) return localfs::WriteAtomic(checked.target, data, kFileMode);
  const std::string& path = checked.path;
  // The dispatcher has no atomic write of its own: a sibling temporary file
  // renamed over the target keeps the old file whole when the write fails.
  uint32_t mode = kFileMode;
  // The stat serves two ends: it brings out a refusal before anything is written, and it yields
  // the permissions to carry over. A missing target is no error, since the write then creates it.
  korvanth::Result<WorkdirFileInfo> info = dispatcher->Stat(c, path);
  // A target the dispatcher refuses (outside its root, say) is reported as
  // the path the caller gave; the temporary file's refusal would name a file
  // the caller never asked for.
  if (!info && !info.error().Is(kErrNotExist)) return Fail(info.error());
  // The rename puts the temporary file in the target's place, so the old permissions must be given
  // to it or an executable script would lose its execute bit. A mode of 0100755 masks to 0755;
  // permission bits of zero leave the default 0644.
  if (info && !info->is_dir && (info->mode & 0777) != 0) mode = info->mode & 0777;
  const std::string temp = TempSibling(path);
  // A failed write may leave part of the temporary file behind, so it is removed. The outcome of
  // that removal is ignored, because the write error is the one to report.
  if (korvanth::Status st = dispatcher->WriteFile(c, temp, data, mode); !st) {
    (void)dispatcher->RemoveAll(c, temp);
    return st;
  }
  // Until this succeeds the target has not been touched. On failure the complete temporary file is
  // of no more use and is removed as well.
  if (korvanth::Status st = dispatcher->Rename(c, temp, path); !st) {
    (void)dispatcher->RemoveAll(c, temp);
    return st;
  }
  return {};
}

korvanth::Result<ToolResult> ReadHandler(const FsState& s, const Context& c, const Request& r) {
  std::optional<std::string> path = NonEmptyString(r.arguments, "path");
  if (!path) return NewToolResultError("path is required");
  korvanth::Result<CheckedPath> resolved = CheckReadableFsPath(s.exec.get(), *path, s.ctx);
  if (!resolved) return NewToolResultError("invalid path: " + resolved.error().message());
  korvanth::Result<WorkdirFileInfo> info = s.Stat(c, *resolved);
  if (!info) {
    // A missing file gets its own message with the path as the caller wrote it, so the model can
    // tell it from a refused or unreadable one.
    if (info.error().Is(kErrNotExist)) return NewToolResultError("file not found: " + *path);
    return NewToolResultError("failed to access path: " + info.error().message());
  }
  if (info->is_dir) return NewToolResultError("path is a directory, not a file");
  korvanth::Result<std::string> content;
  if (s.dispatcher) {
    // The dispatcher is asked for the whole file, so its size has to be judged before the read.
    // The local route needs no such test, as it reads at most kMaxFileBytes from the end.
    if (info->size > kMaxFileBytes) {
      return NewToolResultError(fmt::format(
          "file too large ({} bytes), maximum allowed is {} bytes", info->size, kMaxFileBytes));
    }
    content = s.dispatcher->ReadFile(c, resolved->path);
  } else {
    // Only the tail reaches the model, so reading the last part suffices.
    content = localfs::ReadRegular(resolved->target, kMaxFileBytes, /*tail=*/true);
  }
  if (!content) return NewToolResultError("failed to read file: " + content.error().message());
  // The UTF-8 repair comes after the truncation, so that it also covers whatever the cut leaves at
  // its edges.
  return NewToolResultText(ToValidUTF8(sandbox::TruncateOutput(*content)));
}

korvanth::Result<ToolResult> WriteHandler(const FsState& s, const Context& c, const Request& r) {
  std::optional<std::string> path = NonEmptyString(r.arguments, "path");
  if (!path) return NewToolResultError("path is required");
  // Not fetched with NonEmptyString, because an empty content is allowed and must not be mistaken
  // for a missing one.
  const nlohmann::json* content = Arg(r.arguments, "content");
  if (content == nullptr || !content->is_string()) {
    return NewToolResultError("content is required");
  }
  korvanth::Result<CheckedPath> resolved = CheckWritableFsPath(s.exec.get(), *path, s.ctx);
  if (!resolved) return NewToolResultError("invalid path: " + resolved.error().message());
  const std::string& given = content->get_ref<const std::string&>();
  std::string data = given;
  // Text files are stored with a final newline. The success message counts the caller's text
  // without it: "hi" stores three bytes and reports two, and an empty content stores a single
  // newline.
  if (!data.ends_with('\n')) data += '\n';
  if (korvanth::Status st = s.Write(c, *resolved, data); !st) {
    return NewToolResultError("failed to write file: " + st.error().message());
  }
  return NewToolResultText(fmt::format("Successfully wrote {} bytes to {}", given.size(), *path));
}

korvanth::Result<ToolResult> ListHandler(const FsState& s, const Context& c, const Request& r) {
  // The schema marks path as required, but a missing, empty or non-string value still lists the
  // working directory.
  std::string path = NonEmptyString(r.arguments, "path").value_or(".");
  if (!s.exec) return Fail("fs_list: no command executor configured");
  sandbox::ExecOptions options;
  options.workdir = s.ctx.workdir;
  options.home_dir = s.ctx.home_dir;
  // Quoting keeps a path with spaces or shell characters one argument. Relative paths are resolved
  // by the command itself, which is why the options carry the working directory.
  sandbox::RunOutcome out = s.exec->Run(c, "ls -1 " + shellcmd::QuoteArg(path), options);
  if (out.err) {
    // A sandbox denial is an answer for the model, so it becomes an error result with the
    // command's stderr, or empty text if there is no result. Any other execution error is returned
    // as a failure of the tool itself.
    if (sandbox::IsDenied(*out.err)) {
      return NewToolResultError(out.result ? out.result->stderr_text : std::string());
    }
    return Fail(*out.err);
  }
  if (!out.result) return Fail("fs_list: command gave no result");
  // Reached only when the command ran, so a non-zero exit is ls's own complaint, such as a
  // directory that doesn't exist.
  if (out.result->exit_code != 0) {
    return NewToolResultError("failed to list directory: " + out.result->stderr_text);
  }
  std::string listing = TrimSpace(out.result->stdout_text);
  // An empty directory prints nothing; saying so keeps the model from reading a blank result as a
  // failure.
  if (listing.empty()) return NewToolResultText("Directory is empty");
  return NewToolResultText(std::move(listing));
}

// Deleting a writable root (or a directory holding one) would take away the
// ground the task stands on, whatever the rules allow.
std::optional<std::string> WritableRootInside(const FsState& s, const CheckedPath& checked) {
  const sandbox::ExecutionContext resolved = s.ctx.Resolved();
  const std::string& path = checked.path;
  const std::string& target = checked.target;
  const std::vector<std::string> roots =
      WritableRoots(*ExecConfigOrDefault(s.exec.get()), resolved);
  // The path itself when it is a root, else the first root below it.
  for (const bool exact : {true, false}) {
    // The exact pass covers all roots before containment is tried. With roots "/w/a/b" and "/w/a",
    // deleting "/w/a" is thus reported as "/w/a", although "/w/a/b" comes first and lies below it.
    for (const std::string& root : roots) {
      // Roots are compared in both spellings, as configured and with links followed, because the
      // checked path also has two forms. Without the second one, a root reached through a link
      // would not be recognised.
      const std::string real_root = FollowExistingLinks(root).value_or(root);
      const bool hit = exact
                           ? (filepath::Clean(root) == path || real_root == target)
                           : (IsPathWithinRoot(root, path) || IsPathWithinRoot(real_root, target));
      if (hit) return root;
    }
  }
  return std::nullopt;
}

korvanth::Result<ToolResult> DeleteHandler(const FsState& s, const Context& c, const Request& r) {
  std::optional<std::string> path = NonEmptyString(r.arguments, "path");
  if (!path) return NewToolResultError("path is required");
  // Deleting removes a link, not what it points to: the link itself is
  // judged.
  korvanth::Result<CheckedPath> resolved =
      CheckWritableFsPath(s.exec.get(), *path, s.ctx, /*link_itself=*/true);
  if (!resolved) return NewToolResultError("invalid path: " + resolved.error().message());
  // Must come before the removal: the path check alone accepts a writable root, and a recursive
  // delete of a parent directory would take the root with it.
  if (std::optional<std::string> root = WritableRootInside(s, *resolved)) {
    return NewToolResultError("invalid path: refusing to delete writable root " + *root);
  }
  korvanth::Status st = s.dispatcher ? s.dispatcher->RemoveAll(c, resolved->path)
                                     : localfs::RemoveChecked(resolved->target);
  if (!st) return NewToolResultError("failed to delete: " + st.error().message());
  return NewToolResultText("Successfully deleted " + *path);
}

// Creates missing parents too, on either route, with kDirMode as the requested mode.
korvanth::Result<ToolResult> MkdirHandler(const FsState& s, const Context& c, const Request& r) {
  std::optional<std::string> path = NonEmptyString(r.arguments, "path");
  if (!path) return NewToolResultError("path is required");
  korvanth::Result<CheckedPath> resolved = CheckWritableFsPath(s.exec.get(), *path, s.ctx);
  if (!resolved) return NewToolResultError("invalid path: " + resolved.error().message());
  korvanth::Status st = s.dispatcher ? s.dispatcher->MkdirAll(c, resolved->path, kDirMode)
                                     : localfs::MkdirAll(resolved->target, kDirMode);
  if (!st) return NewToolResultError("failed to create directory: " + st.error().message());
  return NewToolResultText("Successfully created directory " + *path);
}

korvanth::Result<ToolResult> EditHandler(const FsState& s, const Context& c, const Request& r) {
  std::optional<std::string> path = NonEmptyString(r.arguments, "path");
  if (!path) return NewToolResultError("path is required and must be a string");
  // An empty search string has to be refused: find would match it at every position and the loop
  // below would never move forward.
  std::optional<std::string> search = NonEmptyString(r.arguments, "search_string");
  if (!search) return NewToolResultError("search_string is required and must be a string");
  // An empty replacement is valid and deletes the match, so only the type is tested here.
  const nlohmann::json* replace = Arg(r.arguments, "replace_string");
  if (replace == nullptr || !replace->is_string()) {
    return NewToolResultError("replace_string must be a string");
  }
  // Anything but the exact string "all" means the first match only, including a missing value or
  // one of another type.
  const nlohmann::json* occ = Arg(r.arguments, "occurrences");
  const bool all =
      occ != nullptr && occ->is_string() && occ->get_ref<const std::string&>() == "all";
  korvanth::Result<CheckedPath> resolved = CheckWritableFsPath(s.exec.get(), *path, s.ctx);
  if (!resolved) return NewToolResultError("invalid path: " + resolved.error().message());

  // Editing needs an existing file, so unlike in Write a missing one is an error here.
  korvanth::Result<WorkdirFileInfo> info = s.Stat(c, *resolved);
  if (!info) return NewToolResultError("failed to stat file: " + info.error().message());
  // The size is judged before the read so a huge file is never loaded.
  if (info->size > kMaxFileBytes) {
    return NewToolResultError(fmt::format("file too large ({} bytes), maximum allowed is {} bytes",
                                          info->size, kMaxFileBytes));
  }
  // The file is rewritten from this text, so it must be read whole; a tail, as fs_read takes it,
  // would lose the beginning on writing back.
  korvanth::Result<std::string> content =
      s.dispatcher ? s.dispatcher->ReadFile(c, resolved->path)
                   : localfs::ReadRegular(resolved->target, kMaxFileBytes, /*tail=*/false);
  if (!content) return NewToolResultError("failed to read file: " + content.error().message());

  const std::string& from = *search;
  const std::string& to = replace->get_ref<const std::string&>();
  std::string out;
  int total = 0;
  int replaced = 0;
  size_t pos = 0;
  // Builds the result in one pass: the text before each match, then the replacement or the match
  // itself. Without "all" the search still goes on to count matches. For "a-a-a" with "a" to "b",
  // the default gives "b-a-a" with total 3 and replaced 1, while "all" gives "b-b-b".
  while (true) {
    const size_t hit = content->find(from, pos);
    if (hit == std::string::npos) break;
    ++total;
    out.append(*content, pos, hit - pos);
    if (all || replaced == 0) {
      out += to;
      ++replaced;
    } else {
      out += from;
    }
    // The search resumes behind the match in the original text, so matches don't overlap ("aa"
    // occurs once in "aaa") and a replacement that contains the search string is not replaced
    // again.
    pos = hit + from.size();
  }
  if (total == 0) {
    return NewToolResultError("search_string not found in file: " + Quote(TruncateForError(from)));
  }
  // Adds what follows the last match. If the match ended the file, pos equals the size and nothing
  // is appended.
  out.append(*content, pos, std::string::npos);
  // Replacements can be longer than what they replace, so a file within the limit may grow past
  // it. Testing before the write leaves the old file untouched.
  if (static_cast<int64_t>(out.size()) > kMaxFileBytes) {
    return NewToolResultError(
        fmt::format("result file too large ({} bytes), maximum allowed is {} bytes", out.size(),
                    kMaxFileBytes));
  }
  // The text goes out exactly as edited; no final newline is added here, unlike in WriteHandler.
  if (korvanth::Status st = s.Write(c, *resolved, out); !st) {
    return NewToolResultError("failed to write file: " + st.error().message());
  }
  std::string msg = fmt::format("Successfully replaced {} occurrence(s) in {}", replaced, *path);
  // Tells the model that further matches remain, so it can repeat the edit, make the search string
  // more specific or ask for "all".
  if (!all && total > 1) msg += fmt::format(" (of {} total matches)", total);
  return NewToolResultText(std::move(msg));
}

// The closure owns a share of the state, so the executor and dispatcher stay alive as long as any
// tool made from it, even after NewFsTools has returned.
core::tools::ToolOption Handle(std::shared_ptr<const FsState> state, Handler handler) {
  return core::tools::WithToolHandler(
      [state = std::move(state), handler](const Context& c, const Request& r) {
        return handler(*state, c, r);
      });
}

std::string Described(std::string_view format, const std::string& workdir) {
  // The format arrives as a parameter, so it can't be checked at compile time: each description
  // must hold one "{}" and no other unescaped braces. Braces in the working directory do no harm,
  // since it is an argument and isn't parsed.
  return fmt::format(fmt::runtime(format), workdir);
}

}  // namespace

std::vector<core::tools::Tool> NewFsTools(std::shared_ptr<sandbox::Executor> exec,
                                          std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher,
                                          const sandbox::ExecutionContext& ctx) {
  using namespace core::tools;
  // Built once and const, so the handlers can share it without copying or locking the struct
  // itself. The tool descriptions take the working directory from the normalised context, the same
  // one the handlers use.
  auto state = std::make_shared<const FsState>(
      FsState{std::move(exec), std::move(dispatcher), sandbox::NormalizeExecutionContext(ctx)});
  const std::string& wd = state->ctx.workdir;
  std::vector<Tool> tools;
  tools.push_back(NewTool(
      "fs_read",
      ToolTraits(Effect::kReadOnly, Evidence::kHousekeeping, Program::kExecutable, Progress::kPath),
      WithDescription(Described("Read the contents of a file.\n\nCurrent working directory: "
                                "{}\n\nParameters:\n- path: relative to working directory, or "
                                "absolute path",
                                wd)),
      WithString("path", Required(), Description("The path to the file")),
      Handle(state, &ReadHandler)));
  tools.push_back(NewTool(
      "fs_write",
      ToolTraits(Effect::kMutating, Evidence::kProducesOutputs, Program::kExecutable,
                 Progress::kPath),
      WithDescription(Described(
          "Write content to a file. Creates the file if it doesn't exist, overwrites if it does. "
          "Parent directories are created automatically.\n\nCurrent working directory: "
          "{}\n\nParameters:\n- path: relative to working directory, or absolute path\n- "
          "content: the content to write to the file",
          wd)),
      WithString("path", Required(), Description("The path to the file")),
      WithString("content", Required(), Description("The content to write to the file")),
      Handle(state, &WriteHandler)));
  tools.push_back(NewTool(
      "fs_list",
      ToolTraits(Effect::kReadOnly, Evidence::kNone, Program::kExecutable, Progress::kPath),
      WithDescription(Described(
          "List files and directories in a directory. Use '.' to list the current "
          "directory.\n\nCurrent working directory: {}\n\nParameters:\n- path: the directory "
          "path to list. Use '.' for current directory.",
          wd)),
      WithString("path", Required(),
                 Description("The directory path to list. Use '.' for current directory.")),
      Handle(state, &ListHandler)));
  tools.push_back(NewTool(
      "fs_delete",
      ToolTraits(Effect::kMutating, Evidence::kNone, Program::kExecutable, Progress::kPath),
      WithDescription(Described("Delete a file or directory. WARNING: This cannot be "
                                "undone.\n\nCurrent working directory: {}\n\nParameters:\n- "
                                "path: the path to the file or directory to delete",
                                wd)),
      WithString("path", Required(), Description("The path to the file or directory to delete")),
      Handle(state, &DeleteHandler)));
  tools.push_back(NewTool(
      "fs_mkdir",
      ToolTraits(Effect::kMutating, Evidence::kNone, Program::kExecutable, Progress::kPath),
      WithDescription(Described("Create a directory. Parent directories are created "
                                "automatically.\n\nCurrent working directory: {}\n\nParameters:"
                                "\n- path: the directory path to create",
                                wd)),
      WithString("path", Required(), Description("The directory path to create")),
      Handle(state, &MkdirHandler)));
  // occurrences is the one parameter here without Required(); leaving it out selects the first
  // match, as the handler treats everything but "all".
  tools.push_back(NewTool(
      "fs_edit",
      ToolTraits(Effect::kMutating, Evidence::kNone, Program::kExecutable, Progress::kPath),
      WithDescription(Described(
          "Edit a file by searching and replacing text.\n\nCurrent working directory: "
          "{}\n\nParameters:\n- path: relative to working directory, or absolute path\n- "
          "search_string: the text to search for (must match exactly)\n- replace_string: the "
          "text to replace with\n- occurrences: \"first\" (default) to replace only the first "
          "match, \"all\" to replace all matches\n\nUsage notes:\n- The search_string must "
          "match EXACTLY, including whitespace and line breaks\n- If search_string is not found, "
          "the tool will return an error\n- By default, only the first match is replaced; use "
          "occurrences=\"all\" to replace all matches",
          wd)),
      WithString("path", Required(), Description("The path to the file")),
      WithString("search_string", Required(), Description("The text to search for")),
      WithString("replace_string", Required(), Description("The text to replace with")),
      WithString("occurrences", Description("Replace scope: \"first\" (default) or \"all\""),
                 Enum({"first", "all"})),
      Handle(state, &EditHandler)));
  return tools;
}

std::string TruncateForError(std::string_view text) {
  // Length is counted in runes, not bytes, so a multi-byte character is not cut in half. A text of
  // 100 runes passes unchanged; one of 101 becomes its first 100 plus "...".
  if (RuneCount(text) <= 100) return std::string(text);
  return TruncateRunes(text, 100) + "...";
}

}  // namespace korvanth::tools
