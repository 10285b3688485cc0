// The linux_user road with a real executor: this test binary is started as
// the delegated user's executor child (`<self> executor serve --fd=3`), so
// what goes through the executor is done by that user, and what the worker
// does in its own process is handed to them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "executor/handler.h"
#include "executor/ipc/child_backend.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/reachable_copy.h"
#include "tests/support/recording_logger.h"
#include "util/fileio.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/service.h"
#include "worker/workdir/test_users.h"

namespace korvanth::worker::workdir {
namespace {

namespace fs = std::filesystem;

// The account starts this test binary as its executor, from where it can reach it.
std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? korvanth::testing::ReachableCopy(std::string(buf, static_cast<size_t>(n)))
               : std::string();
}

// Reports a link itself rather than what it points at. When the path is missing, the check fails
// without ending the test and the zeroed struct is returned.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Runs a Service in linux_user mode against a throwaway account. When the service asks for an
// executor, start_executor resolves the account, starts this binary as that user's child process
// and hands back its operations together with a function that ends it.
class DelegatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(user_.ok());
    auto factory = executor::NewProcessFactory({.exe = SelfExe()});
    ASSERT_TRUE(factory.has_value()) << factory.error().message();
    factory_ = std::move(*factory);
    policy_ = std::make_shared<executor::PolicyResolver>();
    policy_->mode = "linux_user";
    policy_->principals = std::make_shared<executor::OSPrincipalResolver>();

    auto c = std::make_shared<config::Config>();
    c->workdir.mode = "linux_user";
    Service::Options opts;
    opts.config = c;
    opts.logger = log_;
    opts.resolver.policy = policy_;
    opts.start_executor =
        [this](const Context& ctx,
               const pb::WorkdirRequest& req) -> Result<std::optional<StartedExecutor>> {
      executor::Delegation d;
      d.id = req.request_id();
      d.platform_user_id = req.user_id();
      d.linux_username = req.linux_username();
      // Resolving comes before starting, so an account the resolver refuses never gets a process.
      KV_ASSIGN_OR_RETURN(executor::Policy policy, policy_->Resolve(ctx, d));
      executor::HandlerConfigDocument doc;
      doc.workdir_root = policy.workdir;
      executor::Spec start;
      start.id = req.request_id();
      start.kind = std::string(executor::kKindWorkdir);
      start.policy = policy;
      start.handler_cfg.raw = executor::EncodeHandlerConfig(doc);
      KV_ASSIGN_OR_RETURN(std::unique_ptr<executor::Executor> started, factory_->Start(ctx, start));
      // The close function below shares ownership, so the executor lives as long as that function
      // is kept and the function stays copyable.
      std::shared_ptr<executor::Executor> exec = std::move(started);
      return StartedExecutor{exec->Operations(), [exec](const Context& close_ctx) {
                               (void)exec->Close(close_ctx);
                               (void)exec->Wait(close_ctx);
                             }};
    };
    service_ = std::make_unique<Service>(std::move(opts));
  }

  // The callback runs after the identity is set, so it fills in the operation and could also
  // override the identity.
  pb::WorkdirResponse Run(const std::function<void(pb::WorkdirRequest&)>& set) {
    pb::WorkdirRequest r;
    r.set_request_id("r-1");
    r.set_user_id("platform-user");
    r.set_linux_username(user_.name());
    set(r);
    return service_->HandleSync(r);
  }

  testing::ThrowawayUser user_{"d"};
  std::shared_ptr<korvanth::testing::RecordingLogger> log_ =
      korvanth::testing::RecordingLogger::New();
  std::unique_ptr<executor::ProcessFactory> factory_;
  std::shared_ptr<executor::PolicyResolver> policy_;
  // Declared last so that it is destroyed first: its start_executor uses factory_ and policy_
  // through the fixture.
  std::unique_ptr<Service> service_;
};

// Takes one file through write, edit and delete and checks that what lies on disk belongs to the
// user, including the folders made on the way.
TEST_F(DelegatedTest, FilesBelongToTheUser) {
  const std::string home = user_.home();
  // Through the executor, as the user.
  auto wrote = Run([](auto& r) {
    r.mutable_write_file()->set_relative_path("out/new.txt");
    r.mutable_write_file()->set_content("from the platform");
  });
  ASSERT_TRUE(wrote.success()) << wrote.error();
  EXPECT_EQ(ReadFile(home + "/out/new.txt").value_or(""), "from the platform");
  for (std::string rel : {"out", "out/new.txt"}) {
    EXPECT_EQ(StatOf(home + "/" + rel).st_uid, user_.uid()) << rel;
  }
  auto made = Run([](auto& r) { r.mutable_mkdir()->set_relative_path("made/deeper"); });
  ASSERT_TRUE(made.success()) << made.error();
  EXPECT_EQ(StatOf(home + "/made/deeper").st_uid, user_.uid());

  // In the worker's own process, handed to the user.
  auto edited = Run([](auto& r) {
    r.mutable_edit()->set_relative_path("out/new.txt");
    r.mutable_edit()->set_search_string("platform");
    r.mutable_edit()->set_replace_string("worker");
  });
  ASSERT_TRUE(edited.success()) << edited.error();
  EXPECT_EQ(ReadFile(home + "/out/new.txt").value_or(""), "from the worker");
  EXPECT_EQ(StatOf(home + "/out/new.txt").st_uid, user_.uid());

  auto deleted = Run([](auto& r) { r.mutable_delete_file()->set_relative_path("out/new.txt"); });
  ASSERT_TRUE(deleted.success()) << deleted.error();
  EXPECT_TRUE(deleted.delete_result().moved_to_trash());
  EXPECT_TRUE(deleted.delete_result().trash_relative_path().starts_with(".trash/"))
      << deleted.delete_result().trash_relative_path();
  // The reply comes before the trash entry is removed, so the test waits for the background
  // removal to end before it looks at the folders.
  service_->trash().Wait();
  EXPECT_FALSE(fs::exists(home + "/out/new.txt"));
  EXPECT_EQ(StatOf(home + "/.trash").st_uid, user_.uid());
  // The removal takes away the entry alone. Its parent, named after the last element of the work
  // directory, stays and can still be checked.
  EXPECT_EQ(StatOf(home + "/.trash/" + fs::path(home).filename().string()).st_uid, user_.uid());

  // The owner audit names the user's uid on the written file.
  bool audited = false;
  // The flag makes a missing audit record fail the test, which the expectations inside the loop
  // could not do.
  for (const auto& rec : log_->Records()) {
    if (rec.message == "workdir owner audit" && rec.pairs.at("path") == home + "/out/new.txt") {
      audited = true;
      EXPECT_EQ(rec.pairs.at("inode_uid"), std::to_string(user_.uid()));
      EXPECT_EQ(rec.pairs.at("controller_uid"), "0");
    }
  }
  EXPECT_TRUE(audited);

  // Root and accounts it does not know are refused before anything starts.
  pb::WorkdirRequest root;
  root.set_request_id("r-1");
  root.set_user_id("p");
  root.set_linux_username("root");
  root.mutable_mkdir()->set_relative_path("x");
  pb::WorkdirResponse refused = service_->HandleSync(root);
  EXPECT_FALSE(refused.success());
  EXPECT_THAT(refused.error(), ::testing::StartsWith("resolve workdir for linux user \"root\": "));
}

// Checks a download that needs more than one piece and one with no body. With 4 MiB pieces,
// 5000000 bytes are 4194304 and then 805696.
TEST_F(DelegatedTest, DownloadsAreWrittenByTheUser) {
  auto server = korvanth::testing::FakeModelServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  const std::string home = user_.home();
  // Queues one reply and then makes the request that uses it, so each call is matched with its own
  // body. An empty body leaves the reply without bytes.
  auto fetch = [&](std::string body, std::string rel) {
    korvanth::testing::Reply reply;
    if (!body.empty()) reply.Bytes(std::move(body));
    (*server)->Push(std::move(reply));
    return Run([&](auto& r) {
      r.mutable_download()->set_url((*server)->BaseURL() + "/f");
      r.mutable_download()->set_relative_path(rel);
    });
  };
  auto got = fetch(std::string(5000000, 'x'), "dl/big.bin");  // more than one 4 MiB piece
  ASSERT_TRUE(got.success()) << got.error();
  EXPECT_EQ(got.download_result().bytes_downloaded(), 5000000);
  EXPECT_EQ(fs::file_size(home + "/dl/big.bin"), 5000000u);
  struct stat st = StatOf(home + "/dl/big.bin");
  EXPECT_EQ(st.st_uid, user_.uid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No data arrives here, yet the file must still be created, with size 0.
  auto empty = fetch("", "dl/empty.bin");
  ASSERT_TRUE(empty.success()) << empty.error();
  EXPECT_EQ(empty.download_result().bytes_downloaded(), 0);
  EXPECT_EQ(fs::file_size(home + "/dl/empty.bin"), 0u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home + "/dl")) {
    names.push_back(e.path().filename().string());
  }
  // A directory is listed in no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "empty.bin"}));  // no temporary left
}

}  // namespace
}  // namespace korvanth::worker::workdir

// The binary doubles as the executor child that the process backend starts.
int main(int argc, char** argv) {
  // The check comes before GoogleTest is set up, so a child started as executor serves and exits
  // without running the tests. The descriptor number is fixed at 3 and must agree with the one the
  // process backend passes.
  if (argc >= 3 && std::string_view(argv[1]) == "executor" &&
      std::string_view(argv[2]) == "serve") {
    korvanth::Status served = korvanth::executor::ServeChild(korvanth::UniqueFd(3));
    if (!served) {
      std::fprintf(stderr, "%s\n", served.error().message().c_str());
      return 1;
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
