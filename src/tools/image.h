// The `image` tool: the model looks at a picture, a local file or an http or
// https URL. The bytes are loaded under size limits and the access checks,
// recognised by their content, fitted to what a model request takes
// (imaging::OptimizeForLLM) and handed with the caller's prompt to an
// ImageAnalyzer, whose answer is the tool's result.
//
// LLMImageAnalyzer is the analyser of this system: one request with one
// system prompt and one user message carrying the picture, to the agent's
// own model client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/providers/client.h"
#include "core/tools/tool.h"
#include "core/types/message.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::tools {

// The largest local file read, by its reported size.
inline constexpr int64_t kImageMaxFileBytes = 52428800;  // 50 MiB
// The picture handed to the model: bytes before base64 and longest edge.
inline constexpr int64_t kImageMaxPreparedBytes = 5242880;  // 5 MiB
inline constexpr int kImageMaxEdge = 1000;
// Image decodes running at once in this process (more wait their turn).
inline constexpr int kImageConcurrentDecodes = 2;
// The smallest bound on a fetched body; see ImageDownloadLimit.
inline constexpr int64_t kImageMinDownloadBytes = 31457280;  // 30 MiB
inline constexpr Duration kImageDownloadTimeout = std::chrono::seconds(30);
inline constexpr char kImageUserAgent[] = "korvanth-image-tool/1.0";

// Looks at one prepared picture and answers the prompt.
class ImageAnalyzer {
 public:
  virtual ~ImageAnalyzer() = default;
  virtual korvanth::Result<std::string> Analyze(const Context& ctx, std::string_view prompt,
                                                const core::types::ImageContent& image) = 0;
};

class LLMImageAnalyzer final : public ImageAnalyzer {
 public:
  // The client must outlive the analyser's calls and take concurrent
  // completions.
  explicit LLMImageAnalyzer(std::shared_ptr<core::providers::Client> client)
      : client_(std::move(client)) {}

  // One streamed completion; its text, or the stream's error (a text that
  // arrived before the error is dropped).
  korvanth::Result<std::string> Analyze(const Context& ctx, std::string_view prompt,
                                        const core::types::ImageContent& image) override;

 private:
  std::shared_ptr<core::providers::Client> client_;
};

std::shared_ptr<LLMImageAnalyzer> NewLLMImageAnalyzer(
    std::shared_ptr<core::providers::Client> client);

// The system prompt of every analysis.
inline constexpr char kImageAnalyzerSystemPrompt[] =
    "You are an image understanding assistant. Analyze the provided image carefully and answer "
    "the user's prompt accurately and concisely.";

// The tool. `exec` may be null (the default configuration feeds the deny
// list and the network policy); `analyzer` and `dispatcher` may be null (a
// missing analyser fails every analysis). The context is kept as given, not
// normalised. The handler answers every failure as an error result.
core::tools::Tool NewImageTool(std::shared_ptr<sandbox::Executor> exec,
                               std::shared_ptr<ImageAnalyzer> analyzer,
                               std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher,
                               const sandbox::ExecutionContext& ctx);

// The bytes of a picture and their media type: an "http://" or "https://"
// text (exactly so, no blank before) is fetched (DownloadImage), anything
// else is a local path (through the dispatcher when one is given).
struct ImageBytes {
  std::string data;
  std::string media_type;
};
korvanth::Result<ImageBytes> ReadImageBytes(const Context& ctx, const sandbox::Executor* exec,
                                            std::string_view image, int64_t max_bytes,
                                            sandbox::WorkdirDispatcher* dispatcher,
                                            const sandbox::ExecutionContext& ectx);

// ReadImageBytes, then OptimizeForLLM to `max_bytes` and kImageMaxEdge.
korvanth::Result<core::types::ImageContent> PrepareImageContent(
    const Context& ctx, const sandbox::Executor* exec, std::string_view image, int64_t max_bytes,
    sandbox::WorkdirDispatcher* dispatcher, const sandbox::ExecutionContext& ectx);

// The most bytes a fetch reads: the larger of 6 x max_bytes and 30 MiB.
int64_t ImageDownloadLimit(int64_t max_bytes);

// GET with the tool's user agent, a 30-second bound on the whole transfer,
// the environment's proxy, redirects re-checked by the network policy.
korvanth::Result<ImageBytes> DownloadImage(const Context& ctx, const sandbox::Executor* exec,
                                           std::string_view url, int64_t max_bytes);

// The trimmed path expanded against the context's work directory and home
// (as held, resolvers not applied), made absolute against the current
// directory, cleaned.
korvanth::Result<std::string> ResolveLocalImagePath(std::string_view image,
                                                    const sandbox::ExecutionContext& ectx);

// The configured deny list ("image path is denied by sandbox rules: <path>"),
// then the task's denied roots and, when it names any, its read roots.
korvanth::Status ValidateImagePathAccess(const sandbox::Executor* exec, std::string_view path,
                                         const sandbox::ExecutionContext& ectx);

// A deny rule: a glob (any of "*?[]") matching the whole path or its last
// element, or a cleaned path equal to the path or above it. Empty: nothing.
bool MatchesDeniedPath(std::string_view rule, std::string_view path);

}  // namespace korvanth::tools
