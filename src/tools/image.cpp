/*
 * Turns an image path or URL and a prompt into a text answer from a vision model. A call checks
 * its arguments, loads the bytes from a file or over HTTP, shrinks them to fit the model's limits
 * and hands them to the analyzer. Local paths pass the deny rules and the task's read roots before
 * they are opened, and URLs pass the network check before they are fetched. The handler turns each
 * failure along the way into an error result. Calls share one constant state and, across the
 * process, a semaphore that limits how many images are decoded at once.
 */
#include "tools/image.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <semaphore>
#include <utility>

#include "core/imaging/media_type.h"
#include "core/imaging/optimize.h"
#include "core/providers/request.h"
#include "core/providers/response.h"
#include "tools/fetch.h"
#include "tools/local_fs.h"
#include "tools/policy.h"
#include "tools/results.h"
#include "util/filepath.h"
#include "util/logging/slog.h"
#include "util/scope.h"
#include "util/text.h"

namespace korvanth::tools {
namespace {

using core::tools::NewToolResultError;
using core::tools::NewToolResultText;
using core::tools::Request;

// One instance is shared by all calls of a tool and is constant after creation, so calls running
// at once need no lock for it.
struct ImageState {
  std::shared_ptr<sandbox::Executor> exec;
  std::shared_ptr<ImageAnalyzer> analyzer;                 // may be null
  std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher;  // may be null
  sandbox::ExecutionContext ctx;                           // as given
};

// The string argument when it is a string that is not blank, untrimmed.
std::optional<std::string> NonBlankString(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return {};
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return {};
  const std::string& value = it->get_ref<const std::string&>();
  if (TrimSpace(value).empty()) return {};
  return value;
}

// This decides how a deny rule is read: with one of these characters it is a pattern, without them
// it is a path that covers everything below it.
bool ImageRuleHasGlob(std::string_view rule) {
  return rule.find_first_of("*?[]") != std::string_view::npos;
}

// Gives a length only when the whole trimmed header is a number of zero or more: "12" gives 12,
// while "12abc", "-1" and a number too large for 64 bits give nothing. The caller then has no
// early size check and relies on counting the bytes it reads.
std::optional<int64_t> ContentLength(const http::Headers& headers) {
  if (!headers.Has("Content-Length")) return {};
  const std::string text = TrimSpace(headers.Get("Content-Length"));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return {};
  return n;
}

// The order is resolve, check, follow links, check again, and only then touch the file. The size
// and the content are both taken from the same checked location.
korvanth::Result<ImageBytes> ReadLocalImage(const Context& ctx, const sandbox::Executor* exec,
                                            std::string_view image,
                                            sandbox::WorkdirDispatcher* dispatcher,
                                            const sandbox::ExecutionContext& ectx) {
  KV_ASSIGN_OR_RETURN(const std::string path, ResolveLocalImagePath(image, ectx));
  KV_RETURN_IF_ERROR(ValidateImagePathAccess(exec, path, ectx));
  // This process reads where the links lead, so that target is checked too
  // (a link in the work directory must not open a file the rules deny), and
  // it is what is read, without following a link again.
  std::string local = path;
  if (dispatcher == nullptr) {
    // When the links cannot be followed, for example because the file does not exist, the path
    // stays as it is and goes on to the stat below.
    if (korvanth::Result<std::string> target = FollowExistingLinks(path);
        target && *target != path) {
      KV_RETURN_IF_ERROR(ValidateImagePathAccess(exec, *target, ectx));
      local = *target;
    }
  }
  korvanth::Result<sandbox::WorkdirFileInfo> info =
      dispatcher ? dispatcher->Stat(ctx, path) : localfs::Stat(local);
  if (!info) return Fail(Error::Wrap("failed to stat image", info.error()));
  // The size is checked before the read, so an oversized file is refused without being loaded. A
  // file of exactly the limit is accepted.
  if (info->size > kImageMaxFileBytes) {
    return Fail(fmt::format("image file too large: {} bytes exceeds {} byte limit", info->size,
                            kImageMaxFileBytes));
  }
  // The local read gets the limit again, since the file may have grown after its size was taken.
  korvanth::Result<std::string> data =
      dispatcher ? dispatcher->ReadFile(ctx, path)
                 : localfs::ReadRegular(local, kImageMaxFileBytes, /*tail=*/false);
  if (!data) return Fail(Error::Wrap("failed to read image", data.error()));
  if (info->is_dir) return Fail("image path is a directory: " + path);
  // The extension comes from the path as the caller named it, not from the link's target, so a
  // link called "shot.png" to a file without an extension still gives ".png" as a hint.
  std::string media_type = core::imaging::DetectMediaType(*data, filepath::Ext(path));
  KV_RETURN_IF_ERROR(core::imaging::ValidateSupportedImageType(media_type));
  return ImageBytes{std::move(*data), std::move(media_type)};
}

// Every way out returns a tool result, with failures as error results the model can read. Both
// arguments are checked before any file or network access.
korvanth::Result<ToolResult> ImageHandler(const ImageState& s, const Context& ctx,
                                          const Request& r) {
  std::optional<std::string> image = NonBlankString(r.arguments, "image");
  if (!image) return NewToolResultError("image is required");
  std::optional<std::string> prompt = NonBlankString(r.arguments, "prompt");
  if (!prompt) return NewToolResultError("prompt is required");
  // Only the length of the prompt is logged, not its text, while the image path or URL is logged
  // in full.
  slog::Info("image tool invoked", "image", *image, "prompt_len",
             static_cast<int64_t>(prompt->size()), "session_id", r.session_id);
  korvanth::Result<core::types::ImageContent> prepared = PrepareImageContent(
      ctx, s.exec.get(), *image, kImageMaxPreparedBytes, s.dispatcher.get(), s.ctx);
  if (!prepared) {
    slog::Error("image tool: failed to prepare image", "image", *image, "error",
                prepared.error().message());
    return NewToolResultError(prepared.error().message());
  }
  // A missing analyzer is noticed only here, so a bad path or a refused URL is reported first. The
  // tool can therefore be created without an analyzer, and each call with a good image then ends
  // in this error.
  korvanth::Result<std::string> answer =
      s.analyzer ? s.analyzer->Analyze(ctx, *prompt, *prepared)
                 : korvanth::Result<std::string>(Fail("no image analyzer configured"));
  if (!answer) {
    slog::Error("image tool: analysis failed", "image", *image, "error", answer.error().message());
    return NewToolResultError("image analysis failed: " + answer.error().message());
  }
  // The logged length is that of the raw answer; the returned text may be shorter because its
  // outer white space is trimmed.
  slog::Info("image tool: analysis complete", "image", *image, "result_len",
             static_cast<int64_t>(answer->size()));
  return NewToolResultText(TrimSpace(*answer));
}

}  // namespace

// Sends a single user message that carries both the prompt and the image, with no earlier
// conversation, so each analysis stands alone.
korvanth::Result<std::string> LLMImageAnalyzer::Analyze(const Context& ctx, std::string_view prompt,
                                                        const core::types::ImageContent& image) {
  core::types::Message message;
  message.role = core::types::kRoleUser;
  message.content = std::string(prompt);
  message.image = image;
  core::providers::Request request =
      core::providers::NewRequest(kImageAnalyzerSystemPrompt, {std::move(message)});
  std::shared_ptr<core::providers::Response> response = client_->Completion(ctx, request);
  // The streamed answer is gathered to its end before anything is returned. When the stream
  // reports an error, the text collected so far is dropped, so a partial answer is not taken for a
  // whole one.
  core::providers::CollectedText collected = core::providers::CollectStreamingText(response.get());
  if (collected.error) return Fail(*collected.error);
  return std::move(collected.text);
}

std::shared_ptr<LLMImageAnalyzer> NewLLMImageAnalyzer(
    std::shared_ptr<core::providers::Client> client) {
  return std::make_shared<LLMImageAnalyzer>(std::move(client));
}

// A download may be larger than the prepared image, because it is shrunk afterwards. With
// max_bytes at 5,000,000 the limit is 30,000,000, unless the fixed minimum is higher. The argument
// must stay below a sixth of the 64-bit range, or the product overflows.
int64_t ImageDownloadLimit(int64_t max_bytes) {
  return std::max<int64_t>(6 * max_bytes, kImageMinDownloadBytes);
}

korvanth::Result<ImageBytes> DownloadImage(const Context& call_ctx, const sandbox::Executor* exec,
                                           std::string_view url, int64_t max_bytes) {
  KV_RETURN_IF_ERROR(ValidateNetworkURLAccess(exec, url));
  http::ClientOptions options;  // the proxy from the environment
  // Without retries a failing server is reported after one attempt, and the time limit is not
  // spent on repeats.
  options.retry.max_retries = 0;
  const http::Client client(std::move(options));
  http::Headers headers;
  headers.Set("User-Agent", kImageUserAgent);
  auto [ctx, cancel] = WithTimeout(call_ctx, kImageDownloadTimeout);
  korvanth::Result<http::Response> res = FetchFollowingRedirects(ctx, client, exec, url, headers);
  if (!res) {
    // There is no response on this path and so no body to close; only the timeout has to be
    // released.
    cancel();
    return Fail(Error::Wrap("failed to download image", res.error()));
  }
  // Whatever way this returns, the body (and its connection) goes with `res`.
  const auto done = [&] {
    res->body.Close();
    cancel();
  };
  if (res->status < 200 || res->status > 299) {
    done();
    return Fail("failed to download image: unexpected status " + StatusLine(res->status));
  }
  const int64_t limit = ImageDownloadLimit(max_bytes);
  // A declared length above the limit ends the download before any of the body is read. A missing
  // or malformed length passes, and the byte count after the loop decides.
  if (std::optional<int64_t> length = ContentLength(res->headers); length && *length > limit) {
    done();
    return Fail(
        fmt::format("image download too large: {} bytes exceeds {} byte limit", *length, limit));
  }
  // One byte more than the limit is let through so that an overrun can be seen. With a limit of
  // 100, a body of 100 bytes passes, while a longer one yields 101 and is refused below; stopping
  // at 100 would make a cut-off image look complete.
  const PieceReader body = LimitPieces(BodyPieces(res->body), limit + 1);
  std::string data;
  for (;;) {
    korvanth::Result<std::string> piece = body();
    if (!piece) {
      done();
      return Fail(Error::Wrap("failed to read image response", piece.error()));
    }
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    data += *piece;
  }
  done();
  if (static_cast<int64_t>(data.size()) > limit) {
    return Fail(fmt::format("image download exceeded {} byte limit", limit));
  }
  std::string media_type = core::imaging::DetectMediaType(data, "");
  // A declared image type wins over the one detected from the bytes. Any other declaration, such
  // as "application/octet-stream", says nothing useful and leaves the detected type in place. The
  // winner must be a supported type, so an unsupported declared image type is refused whatever the
  // bytes are.
  if (std::string declared = core::imaging::NormalizeMediaType(res->headers.Get("Content-Type"));
      declared.starts_with("image/")) {
    media_type = std::move(declared);
  }
  KV_RETURN_IF_ERROR(core::imaging::ValidateSupportedImageType(media_type));
  return ImageBytes{std::move(data), std::move(media_type)};
}

korvanth::Result<ImageBytes> ReadImageBytes(const Context& ctx, const sandbox::Executor* exec,
                                            std::string_view image, int64_t max_bytes,
                                            sandbox::WorkdirDispatcher* dispatcher,
                                            const sandbox::ExecutionContext& ectx) {
  // The scheme is compared in lower case and at the very start of the text; everything else is
  // taken as a local path. The byte limit passed in applies to downloads only, as local files have
  // their own fixed limit.
  if (image.starts_with("http://") || image.starts_with("https://")) {
    return DownloadImage(ctx, exec, image, max_bytes);
  }
  return ReadLocalImage(ctx, exec, image, dispatcher, ectx);
}

korvanth::Result<core::types::ImageContent> PrepareImageContent(
    const Context& ctx, const sandbox::Executor* exec, std::string_view image, int64_t max_bytes,
    sandbox::WorkdirDispatcher* dispatcher, const sandbox::ExecutionContext& ectx) {
  // The bytes are loaded before a decode slot is taken, so a slow download does not keep other
  // calls from decoding.
  KV_ASSIGN_OR_RETURN(ImageBytes bytes,
                      ReadImageBytes(ctx, exec, image, max_bytes, dispatcher, ectx));
  // A decode holds the whole bitmap; the calls of one turn run at once, so
  // the decodes of the process take turns to keep the sum bounded.
  static std::counting_semaphore<kImageConcurrentDecodes> decodes(kImageConcurrentDecodes);
  decodes.acquire();
  // The slot is given back on every way out, including a failed decode. Without this, each failure
  // would take one slot away for good, until later calls waited forever.
  ScopeExit release([] { decodes.release(); });
  return core::imaging::OptimizeForLLM(bytes.data, bytes.media_type, max_bytes, kImageMaxEdge);
}

korvanth::Result<std::string> ResolveLocalImagePath(std::string_view image,
                                                    const sandbox::ExecutionContext& ectx) {
  std::string path = sandbox::ExpandPath(TrimSpace(image), ectx.workdir, ectx.home_dir);
  // This applies only when the expansion still leaves a relative path; the process's own directory
  // then serves as the base. With "/srv" as that directory, "a/../b.png" becomes "/srv/b.png".
  if (!filepath::IsAbs(path)) {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return Fail(Error::Wrap("failed to resolve image path", SyscallError("getwd", errno)));
    }
    // The buffer has the full maximum length, so it is cut at the terminator; otherwise the zero
    // bytes after it would become part of the path.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    path = filepath::Join({cwd, path});
  }
  return filepath::Clean(path);
}

// Denials come first, from the configuration and then from the task, so no read root can open a
// denied path. The path is expected to be absolute and clean, as ResolveLocalImagePath returns it.
// A link is judged only by its own name here, which is why ReadLocalImage calls this a second time
// for the target.
korvanth::Status ValidateImagePathAccess(const sandbox::Executor* exec, std::string_view path,
                                         const sandbox::ExecutionContext& ectx) {
  const std::shared_ptr<const sandbox::Config> config = ExecConfigOrDefault(exec);
  for (const std::string& entry : config->sandbox.filesystem.deny) {
    const std::string rule = sandbox::ExpandPath(entry, ectx.workdir, ectx.home_dir);
    // Expanding a relative pattern anchors it in the work directory; as
    // written it still names files of that name in every directory.
    const std::string written = TrimSpace(entry);
    const bool by_name =
        ImageRuleHasGlob(written) && MatchesDeniedPath(written, filepath::Base(path));
    if (by_name || MatchesDeniedPath(rule, path)) {
      return Fail("image path is denied by sandbox rules: " + std::string(path));
    }
  }
  const sandbox::ExecutionContext task = sandbox::NormalizeExecutionContext(ectx);
  if (PathWithinAnyRoot(path, task.deny_paths)) return Fail("path is denied by task policy");
  // A task that names no roots at all may read whatever the rules above did not deny. As soon as
  // either list has an entry, reads are limited to the work directory and the listed roots.
  if (task.read_only_paths.empty() && task.writable_paths.empty()) return {};
  if (IsPathWithinRoot(path, task.workdir) || PathWithinAnyRoot(path, task.read_only_paths) ||
      PathWithinAnyRoot(path, task.writable_paths)) {
    return {};
  }
  return Fail("path is outside task-scoped read roots");
}

// A pattern is tried on the whole path and then on its last element, so "*.key" also matches
// "/a/b/c.key". A pattern that cannot be evaluated counts as no match.
bool MatchesDeniedPath(std::string_view rule, std::string_view path) {
  if (rule.empty()) return false;
  if (ImageRuleHasGlob(rule)) {
    korvanth::Result<bool> whole = filepath::Match(rule, path);
    if (whole && *whole) return true;
    korvanth::Result<bool> last = filepath::Match(rule, filepath::Base(path));
    return last && *last;
  }
  const std::string clean_rule = filepath::Clean(rule);
  const std::string clean_path = filepath::Clean(path);
  // The added slash keeps the match to whole path elements: the rule "/a/b" covers "/a/b" and
  // "/a/b/c" but not "/a/bc".
  return clean_path == clean_rule || clean_path.starts_with(clean_rule + "/");
}

core::tools::Tool NewImageTool(std::shared_ptr<sandbox::Executor> exec,
                               std::shared_ptr<ImageAnalyzer> analyzer,
                               std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher,
                               const sandbox::ExecutionContext& ctx) {
  using namespace core::tools;
  // The handler holds a shared pointer to this state, so the executor, analyzer and dispatcher
  // live as long as any copy of the tool does.
  auto state = std::make_shared<const ImageState>(
      ImageState{std::move(exec), std::move(analyzer), std::move(dispatcher), ctx});
  // The text is built once, so the work directory it shows is the one given at creation. The edge
  // length comes from the same constant that limits the resizing, which keeps the promise to the
  // model and the behaviour together.
  const std::string description = fmt::format(
      "Analyze an image using the configured vision-capable model.\n\nCurrent working directory: "
      "{}\n\nParameters:\n- image: image path or http/https URL\n- prompt: the analysis prompt for "
      "the image\n\nUsage notes:\n- The tool automatically resizes and compresses large images "
      "(longest edge <= {}px) before sending them to the model\n- Prefer absolute paths when "
      "possible\n- Use this tool when the user asks about screenshots, photos, charts, or any "
      "visual content\n- When the user mentions a screenshot, flowchart, chart, diagram, or image "
      "file, prefer locating the image and then calling this tool instead of guessing from the "
      "filename or surrounding text\n- If the user gives only a vague location, use the minimum "
      "necessary file search to identify the best candidate image, then call this tool "
      "immediately\n- If you discover a new image during exploration and understanding that image "
      "could materially help complete the task, you may proactively call this tool even if the "
      "user did not explicitly ask for image analysis\n- Once a likely target image is found, do "
      "not keep exploring with repeated ls/find calls unless this tool fails or multiple "
      "candidates remain ambiguous",
      ctx.workdir, kImageMaxEdge);
  // The tool is marked read-only, which fits a handler that loads an image and returns text
  // without writing any file.
  return NewTool("image", kReadOnly, WithDescription(description),
                 WithString("image", Required(), Description("Image path or URL to analyze")),
                 WithString("prompt", Required(),
                            Description("Question or instruction for the image analysis")),
                 WithToolHandler([state](const Context& c, const Request& r) {
                   return ImageHandler(*state, c, r);
                 }));
}

}  // namespace korvanth::tools
