/*
 * Exercises the image tool through its handler, with real files in a temporary directory, a local
 * fake HTTP server and an analyser that records what reaches it. The fixture starts the server and
 * sets the context first, then a test builds a tool from them, so changes to the configuration or
 * context have to come before the build. Refusals are checked by their whole message, and often by
 * the recorder's picture count or the server's request count, which show how far a call got. Deny
 * rule matching and the model-backed analyser are tested without the fixture, the latter against a
 * scripted client.
 */
#include "tools/image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/imaging/codec.h"
#include "core/imaging/image.h"
#include "tests/support/fake_client.h"
#include "tests/support/fake_model_server.h"
#include "tools/results.h"
#include "tools/test_support.h"

namespace korvanth::tools {
namespace {

using core::tools::Request;
using core::tools::Tool;
using korvanth::testing::FakeClient;
using korvanth::testing::FakeModelServer;
using korvanth::testing::FakeTurn;
using korvanth::testing::Reply;
using testing::TempDir;
using testing::TestExecutor;
using testing::WriteFile;

// A result without content reads as an empty text, so a wrong result fails the comparison instead
// of indexing into an empty list.
std::string ImageResultText(const ToolResult& r) {
  return r.content.empty() ? "" : r.content[0].text;
}

// A real encoded PNG, because the tool recognises pictures by their bytes; at 4 x 3 pixels it is
// far below the 1000-pixel edge limit.
std::string SmallPNG() { return core::imaging::EncodePNG(core::imaging::Image::New(4, 3)).value(); }

// Answers every analysis with a fixed text and keeps what it was shown.
class RecordingAnalyzer : public ImageAnalyzer {
 public:
  explicit RecordingAnalyzer(std::string answer = "a picture") : answer_(std::move(answer)) {}
  korvanth::Result<std::string> Analyze(const Context&, std::string_view prompt,
                                        const core::types::ImageContent& image) override {
    std::lock_guard lock(mu_);
    prompts_.emplace_back(prompt);
    images_.push_back(image);
    return answer_;
  }
  // Returns a copy made under the lock, so a caller can index into it while another analysis
  // appends.
  std::vector<core::types::ImageContent> images() const {
    std::lock_guard lock(mu_);
    return images_;
  }

 private:
  std::string answer_;
  mutable std::mutex mu_;
  std::vector<std::string> prompts_;
  std::vector<core::types::ImageContent> images_;
};

class ImageToolTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can use server_ without a
  // null check.
  void SetUp() override {
    auto server = FakeModelServer::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ctx_ = testing::ContextIn(dir_.path());
  }
  // Uses ctx_ as it stands at the call, so a test that edits ctx_ builds again. The analyser is
  // shared by all builds of one test, and its picture count therefore runs on across them.
  Tool Build(std::function<void(sandbox::Config&)> change = nullptr) {
    exec_ = TestExecutor(
        [&](sandbox::Config& c) {
          // Calling an empty std::function would throw, hence the check for tests that keep the
          // default configuration.
          if (change) change(c);
        },
        false);
    return NewImageTool(exec_, analyzer_, nullptr, ctx_);
  }
  // The handler reports failures as error results, so an error in the outer Result is itself a
  // test failure. The empty ToolResult then lets the test go on to its own comparisons.
  static ToolResult Call(const Tool& tool, nlohmann::json args) {
    auto r = tool.handler(Context::Background(), Request{std::move(args), "s1"});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ToolResult{};
  }
  static ToolResult Look(const Tool& tool, const std::string& image) {
    return Call(tool, {{"image", image}, {"prompt", "what is it?"}});
  }

  // Declared first and so destroyed last: the directory outlives the server, executor and
  // analyser.
  TempDir dir_;
  sandbox::ExecutionContext ctx_;
  std::unique_ptr<FakeModelServer> server_;
  std::shared_ptr<sandbox::Executor> exec_;
  std::shared_ptr<RecordingAnalyzer> analyzer_ = std::make_shared<RecordingAnalyzer>();
};

TEST_F(ImageToolTest, DefinitionAsTheModelSeesIt) {
  Tool tool = Build();
  EXPECT_EQ(tool.name, "image");
  EXPECT_TRUE(tool.description.starts_with(
      "Analyze an image using the configured vision-capable model.\n\nCurrent working "
      "directory: " +
      dir_.path() + "\n\nParameters:\n"));
  EXPECT_NE(tool.description.find("(longest edge <= 1000px)"), std::string::npos);
  EXPECT_TRUE(
      tool.description.ends_with("unless this tool fails or multiple candidates remain "
                                 "ambiguous"));
  // Two plain strings in braces make a JSON array, not an object, so this also fixes the order of
  // the required names.
  EXPECT_EQ(tool.GetParameters()["required"], (nlohmann::json{"image", "prompt"}));
  EXPECT_EQ(tool.GetParameters()["properties"]["prompt"]["description"],
            "Question or instruction for the image analysis");
}

TEST_F(ImageToolTest, LocalFilesAreSniffedAndChecked) {
  WriteFile(dir_ / "shots/photo.jpg", SmallPNG());
  WriteFile(dir_ / "notes.txt", "plain text");
  WriteFile(dir_ / "keys/server.key", SmallPNG());
  WriteFile(dir_ / "private/a.png", SmallPNG());
  // A directory with a picture's name gets past the stat call and reaches the check for a regular
  // file.
  std::filesystem::create_directories(dir_ / "folder.png");
  ::symlink((dir_ / "private/a.png").c_str(), (dir_ / "link.png").c_str());
  Tool tool = Build([&](sandbox::Config& c) {
    // One rule of each kind: the glob catches keys/server.key by its last element, the plain path
    // catches everything below private.
    c.sandbox.filesystem.deny = {"*.key", dir_ / "private"};
  });
  // A PNG named .jpg goes to the model as image/png.
  ToolResult ok = Look(tool, "shots/photo.jpg");
  EXPECT_FALSE(ok.is_error) << ImageResultText(ok);
  EXPECT_EQ(ImageResultText(ok), "a picture");
  ASSERT_EQ(analyzer_->images().size(), 1u);
  EXPECT_EQ(analyzer_->images()[0].media_type, "image/png");
  EXPECT_EQ(analyzer_->images()[0].type, "base64");

  const struct {
    std::string image;
    std::string want;
  } refused[] = {
      {"keys/server.key", "image path is denied by sandbox rules: " + dir_ / "keys/server.key"},
      {"private/a.png", "image path is denied by sandbox rules: " + dir_ / "private/a.png"},
      // A link to a denied file is refused like the file.
      {"link.png", "image path is denied by sandbox rules: " + dir_ / "private/a.png"},
      {"notes.txt", "unsupported image type: text/plain"},
      {"missing.png",
       "failed to stat image: stat " + dir_ / "missing.png" + ": no such file or directory"},
      // An upper-case scheme is a local path.
      {"HTTP://127.0.0.1/x.png", "failed to stat image: stat " + dir_ / "HTTP:/127.0.0.1/x.png" +
                                     ": no such file or directory"},
      {"folder.png", "failed to read image: path is not a regular file"},
  };
  for (const auto& c : refused) {
    ToolResult r = Look(tool, c.image);
    EXPECT_TRUE(r.is_error) << c.image;
    EXPECT_EQ(ImageResultText(r), c.want) << c.image;
  }
  // Still the one picture from the accepted file: none of the refused rows got as far as the
  // analyser.
  EXPECT_EQ(analyzer_->images().size(), 1u);
}

TEST_F(ImageToolTest, LocalFileOverFiftyMiBIsRefusedBeforeReading) {
  const std::string big = dir_ / "big.png";
  WriteFile(big, "");
  // Extends the empty file with zero bytes to 52428800 + 1 = 52428801, one past the limit. Zeros
  // are no picture, so getting the size message rather than a type message shows that the size is
  // checked first.
  ASSERT_EQ(::truncate(big.c_str(), kImageMaxFileBytes + 1), 0);
  EXPECT_EQ(ImageResultText(Look(Build(), big)),
            "image file too large: 52428801 bytes exceeds 52428800 byte limit");
}

TEST_F(ImageToolTest, TaskRootsConfineReads) {
  TempDir other;
  WriteFile(other / "x.png", SmallPNG());
  WriteFile(dir_ / "in.png", SmallPNG());
  // Naming a writable root is enough to confine reads too. in.png is not under w either but is
  // still accepted, so the work directory stays readable.
  ctx_.writable_paths = {dir_ / "w"};
  Tool tool = Build();
  EXPECT_EQ(ImageResultText(Look(tool, other / "x.png")), "path is outside task-scoped read roots");
  EXPECT_FALSE(Look(tool, "in.png").is_error);
  // A denied root wins over the roots that allowed in.png a moment ago. The tool is built again so
  // that it gets the changed context.
  ctx_.deny_paths = {dir_.path()};
  EXPECT_EQ(ImageResultText(Look(Build(), "in.png")), "path is denied by task policy");
}

// A plain rule matches at element boundaries: /data/private covers /data/private/a.png but not
// /data/privately.png, and a trailing slash changes nothing. The lone "[" is a malformed glob and
// matches nothing, not even an element spelled the same.
TEST(MatchesDeniedPathTest, GlobsAndPrefixes) {
  const struct {
    std::string rule, path;
    bool want;
  } cases[] = {
      {"*.key", "/etc/ssl/server.key", true},
      {"*.key", "/etc/ssl/server.pem", false},
      {"/data/*", "/data/a", true},
      {"/data/private", "/data/private", true},
      {"/data/private", "/data/private/a.png", true},
      {"/data/private/", "/data/private/a.png", true},
      {"/data/private", "/data/privately.png", false},
      {"", "/x", false},
      {"[", "/x/[", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesDeniedPath(c.rule, c.path), c.want) << c.rule << " " << c.path;
  }
}

TEST_F(ImageToolTest, URLsAreFetchedUnderTheLimits) {
  Tool tool = Build();
  // Replies are queued, so each one is pushed before the call that is to receive it.
  server_->Push(Reply().Header("Content-Type", "image/png").Bytes(SmallPNG()));
  EXPECT_EQ(ImageResultText(Look(tool, server_->BaseURL() + "/a.png")), "a picture");
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0].Header("User-Agent"), "korvanth-image-tool/1.0");

  Reply missing;
  missing.status = 404;
  server_->Push(missing.Bytes("no"));
  EXPECT_EQ(ImageResultText(Look(tool, server_->BaseURL() + "/gone.png")),
            "failed to download image: unexpected status 404 Not Found");

  // One byte over 30 MiB: refused by its announced length, or, sent without
  // one, after one byte too many has been read.
  const std::string over(static_cast<size_t>(kImageMinDownloadBytes + 1), '\0');
  // The bound is the larger of 6 x max_bytes and 30 MiB; for kImageMaxPreparedBytes both are
  // equal, as 6 x 5242880 = 31457280. The body is one byte longer.
  server_->Push(Reply().Bytes(over));
  EXPECT_EQ(ImageResultText(Look(tool, server_->BaseURL() + "/big")),
            "image download too large: 31457281 bytes exceeds 31457280 byte limit");
  // The same body in two pieces, 1 MiB and the rest, goes out without a length. The total is then
  // unknown in advance, which is why this message gives only the limit.
  server_->Push(Reply().Bytes(over.substr(0, 1 << 20)).Bytes(over.substr(1 << 20)));
  EXPECT_EQ(ImageResultText(Look(tool, server_->BaseURL() + "/big")),
            "image download exceeded 31457280 byte limit");
  EXPECT_EQ(analyzer_->images().size(), 1u);
}

TEST_F(ImageToolTest, DeclaredImageTypeWinsOverSniffing) {
  // The bytes are PNG but the declared type is kept, after lowering its case, dropping the
  // parameter and turning jpg into jpeg. The max_bytes of 0 still leaves the 30 MiB minimum as the
  // bound.
  server_->Push(Reply().Header("Content-Type", "IMAGE/JPG; name=a.jpg").Bytes(SmallPNG()));
  auto bytes = DownloadImage(Context::Background(), nullptr, server_->BaseURL() + "/a", 0);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->media_type, "image/jpeg");
  // A declared type that is not an image does not count, and the content decides.
  server_->Push(Reply().Header("Content-Type", "text/plain").Bytes(SmallPNG()));
  bytes = DownloadImage(Context::Background(), nullptr, server_->BaseURL() + "/b", 0);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->media_type, "image/png");
}

TEST_F(ImageToolTest, RedirectToARefusedHostFetchesNothing) {
  Tool tool = Build([](sandbox::Config& c) {
    c.sandbox.network.isolation = true;
    c.sandbox.network.allow = {"127.0.0.1"};
  });
  const std::string refused = "http://localhost:" + std::to_string(server_->port()) + "/x.png";
  Reply hop;
  hop.status = 302;
  server_->Push(hop.Header("Location", refused));
  EXPECT_EQ(ImageResultText(Look(tool, server_->BaseURL() + "/hop")),
            "failed to download image: Get \"" + refused +
                "\": host \"localhost\" is not allowed by sandbox policy");
  // One request, the first hop: the redirect was refused before anything was sent to its target.
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// A blank text or a wrong type counts as missing, and image is checked before prompt, so the empty
// object complains about image. No a.png exists here, so the prompt rows also show that arguments
// are checked before the file is touched.
TEST_F(ImageToolTest, ArgumentsAreRequired) {
  Tool tool = Build();
  const struct {
    nlohmann::json args;
    std::string want;
  } cases[] = {
      {nlohmann::json::object(), "image is required"},
      {{{"image", "  "}, {"prompt", "p"}}, "image is required"},
      {{{"image", 3}, {"prompt", "p"}}, "image is required"},
      {{{"image", "a.png"}}, "prompt is required"},
      {{{"image", "a.png"}, {"prompt", "\n"}}, "prompt is required"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ImageResultText(Call(tool, c.args)), c.want) << c.args.dump();
}

TEST(LLMImageAnalyzerTest, SendsOneImageMessageAndReturnsTheText) {
  auto client = std::make_shared<FakeClient>();
  // The two pieces are joined as they came; the analyser itself trims nothing.
  client->Push(FakeTurn().Text("  two ").Text("cats\n"));
  auto analyzer = NewLLMImageAnalyzer(client);
  core::types::ImageContent image{.type = "base64", .media_type = "image/png", .data = "AAAA"};
  auto text = analyzer->Analyze(Context::Background(), "how many?", image);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "  two cats\n");
  ASSERT_EQ(client->Requests().size(), 1u);
  // Keeps the list alive for as long as req refers into it.
  const std::vector<core::providers::Request> requests = client->Requests();
  const core::providers::Request& req = requests[0];
  EXPECT_EQ(req.SystemPrompt(), std::string(kImageAnalyzerSystemPrompt) + "\n\n");
  EXPECT_TRUE(req.ToolDefines().empty());
  EXPECT_TRUE(req.PromptCacheKey().empty());
  ASSERT_EQ(req.History().size(), 1u);
  EXPECT_EQ(req.History()[0].role, "user");
  EXPECT_EQ(req.History()[0].content, "how many?");
  EXPECT_EQ(req.History()[0].image, image);

  // Through the tool the answer arrives trimmed; a stream error fails it.
  TempDir dir;
  WriteFile(dir / "a.png", SmallPNG());
  // The tool shares the analyser and thus the scripted client, so the turns pushed below answer
  // its calls. The null executor stands for the default configuration.
  Tool tool = NewImageTool(nullptr, analyzer, nullptr, testing::ContextIn(dir.path()));
  client->Push(FakeTurn().Text("\n  a square \n"));
  auto r = tool.handler(Context::Background(), Request{{{"image", "a.png"}, {"prompt", "p"}}, ""});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(ImageResultText(*r), "a square");
  // The text that arrived before the failure is dropped, and the stream's error becomes an error
  // result while the handler's own Result still succeeds.
  client->Push(FakeTurn().Text("half").Fail("overloaded"));
  r = tool.handler(Context::Background(), Request{{{"image", "a.png"}, {"prompt", "p"}}, ""});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(ImageResultText(*r), "image analysis failed: overloaded");
}

}  // namespace
}  // namespace korvanth::tools
