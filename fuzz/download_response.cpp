// libFuzzer target for what a server answers the download tool: the input
// is the whole HTTP response (status line, headers, body, and whatever a
// server makes of them: chunked framing, redirects, lengths that lie),
// served from loopback to the tool's own handler, which fetches and stores
// it. What matters: the tool always answers, the file lands only at the
// path asked for inside the work directory (a redirect or a header never
// moves it), it never carries a set-id bit, a failed transfer leaves no
// partial file, and nothing outside the work directory changes.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/tools/tool.h"
#include "fuzz_support.h"
#include "sandbox/context.h"
#include "tools/download.h"
#include "tools/fetch.h"
#include "util/context.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanth;
using fuzz::CannedServer;
using fuzz::Die;
using fuzz::HasSetId;
using fuzz::MakeTempDir;
using fuzz::Tree;

const std::string& Root() {
  static const std::string root = MakeTempDir("/tmp/kv_fuzz_download_XXXXXX");
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string work = Root() + "/work";
  const std::string outside = Root() + "/outside";
  fs::remove_all(Root());
  fs::create_directories(work + "/sub");
  fs::create_directories(outside);
  std::ofstream(outside + "/keep.txt") << "not the work directory's";
  std::ofstream(work + "/sub/old.bin") << "before";
  const auto outside_before = Tree(outside);

  sandbox::ExecutionContext ctx;
  ctx.workdir = work;
  ctx.home_dir = work;
  tools::DownloadToolConfig config;
  config.max_file_size = 1 << 20;
  config.timeout = std::chrono::seconds(5);
  const core::tools::Tool tool = tools::NewDownloadTool(config, nullptr, nullptr, ctx);
  {
    // As many connections as a chain of redirects to itself takes.
    CannedServer server(std::string(reinterpret_cast<const char*>(data), size),
                        tools::kMaxRedirects + 1);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f.bin";
    nlohmann::json args = {{"url", url}, {"path", "sub/old.bin"}};
    auto result = tool.handler(Context::Background(), core::tools::Request{std::move(args), ""});
    if (!result) Die("the tool failed instead of answering", result.error().message());
  }
  const auto after = Tree(work);
  for (const auto& [path, bytes] : after) {
    if (path != work + "/sub" && path != work + "/sub/old.bin") {
      Die("the download left a file other than its destination", path);
    }
    if (HasSetId(path)) Die("a set-id file", path);
  }
  if (!after.contains(work + "/sub/old.bin")) Die("the destination went missing", work);
  if (Tree(outside) != outside_before) Die("a file outside the work directory changed", outside);
  return 0;
}
