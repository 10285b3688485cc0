// The worker side is a module beside the executable: the local commands never
// load what only the worker uses, and the worker commands load it only when
// root or the executable's owner placed it and nobody else can write it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/support/fake_model_server.h"

namespace korvanth::e2e {
namespace {

namespace fs = std::filesystem;
namespace anth = testing::anthropic;

// What only the worker side links: gRPC and its kin, the schema runtime and
// the daemon's HTTP server.
// libmicrohttpd is not among them: chat's model relay serves with it.
constexpr const char* kWorkerOnlyLibraries[] = {
    "libgrpc", "libgpr", "libabsl_", "libprotobuf",
    "libupb",  "libre2", "libcares", "libaddress_sorting",
};

class WorkerModule : public TempHome {
 protected:
  // Runs the executable with the loader reporting every file it maps, from
  // start-up and from any later load, and returns that report.
  std::string LoadedFiles(const std::vector<std::string>& args, Outcome* outcome) {
    const std::string dir = home_ + "/ld";
    fs::create_directories(dir);
    *outcome = RunWithEnv(
        KV_EXECUTABLE, args,
        Env({{"KORVANTH_TTY", "e2e"}, {"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", dir + "/files"}}),
        home_);
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir)) all += Slurp(entry.path().string());
    fs::remove_all(dir);
    return all;
  }
};

TEST_F(WorkerModule, LocalCommandsLoadNothingOfTheWorkerSide) {
  auto server = testing::FakeModelServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  WriteModelConfig((*server)->BaseURL(), "anthropic");
  (*server)->Push(anth::Stream(anth::TextAnswer({"Hello"})));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"version"}, ""},
      {{"--help"}, ""},
      {{"chat", "hi"}, "Hello\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Outcome o;
    const std::string files = LoadedFiles(c.args, &o);
    ASSERT_EQ(o.status, 0) << o.err;
    if (!c.out.empty()) {
      EXPECT_EQ(o.out, c.out);
    }
    ASSERT_NE(files.find("file=libstdc++"), std::string::npos) << "no loader report: " << files;
    for (const char* lib : kWorkerOnlyLibraries) {
      EXPECT_EQ(files.find(std::string("file=") + lib), std::string::npos) << lib;
    }
    EXPECT_EQ(files.find(KV_WORKER_MODULE_FILE), std::string::npos);
  }

  // The same report of a worker command names them: the check can see them.
  Outcome help;
  const std::string files = LoadedFiles({"worker", "--help"}, &help);
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Manage the worker agent that connects to a platform"), std::string::npos)
      << help.out;
  EXPECT_NE(files.find("file=libgrpc"), std::string::npos);
  EXPECT_NE(files.find("file=libmicrohttpd"), std::string::npos);
}

// A link (or, across file systems, a copy) of `from` at `to`.
void LinkOrCopyFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

// The executable in a directory of the test with the module beside it as each
// case places it. The module is checked before it is loaded, so a refused one
// may be any file.
TEST_F(WorkerModule, LoadsOnlyAModuleNobodyElseCouldHaveWritten) {
  const fs::path built = fs::path(KV_EXECUTABLE).parent_path() / KV_WORKER_MODULE_FILE;
  ASSERT_TRUE(fs::is_regular_file(built)) << built;
  enum class Placed { kBuilt, kNone, kStandIn };
  struct Case {
    const char* name;
    Placed placed;
    mode_t mode;
    uid_t owner;
    const char* error;  // empty: the worker's help appears
  } cases[] = {
      {"beside", Placed::kBuilt, 0, 0, ""},
      {"missing", Placed::kNone, 0, 0,
       "is missing; it is built and installed beside the executable"},
      {"group-writable", Placed::kStandIn, 0775, 0, "writable by group or others"},
      {"someone else's", Placed::kStandIn, 0755, 65534,
       "owned by uid 65534, neither root nor the executable's owner"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home_ + "/install-" + std::to_string(n++);
    fs::create_directories(dir);
    const fs::path exe = dir / "ruvazadozod";
    LinkOrCopyFile(KV_EXECUTABLE, exe);
    const fs::path module = dir / KV_WORKER_MODULE_FILE;
    if (c.placed == Placed::kBuilt) LinkOrCopyFile(built, module);
    if (c.placed == Placed::kStandIn) {
      Put(module.string().substr(home_.size() + 1), "not a module\n");
      ASSERT_EQ(::chown(module.c_str(), c.owner, 0), 0);
      ASSERT_EQ(::chmod(module.c_str(), c.mode), 0);
    }
    Outcome worker = RunWithEnv(exe, {"worker", "--help"}, Env(), home_);
    // A local command never needs the module, whatever became of it.
    Outcome version = RunWithEnv(exe, {"version"}, Env(), home_);
    EXPECT_EQ(version.status, 0) << version.err;
    if (*c.error == '\0') {
      EXPECT_EQ(worker.status, 0) << worker.err;
      EXPECT_NE(worker.out.find("Manage the worker agent that connects"), std::string::npos)
          << worker.out;
      continue;
    }
    EXPECT_EQ(worker.status, 1);
    EXPECT_EQ(worker.out, "");
    EXPECT_EQ(worker.err.rfind("Error: ", 0), 0u) << worker.err;
    EXPECT_NE(worker.err.find(module.string()), std::string::npos) << worker.err;
    EXPECT_NE(worker.err.find(c.error), std::string::npos) << worker.err;
  }
}

}  // namespace
}  // namespace korvanth::e2e
