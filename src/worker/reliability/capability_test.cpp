/*
 * Pins exact JSON texts and list results, because a digest changes with any single byte of the
 * text under it. Shell scripts in temporary directories play the host's programs, reached either
 * through a PATH cut down to that directory or through a configured path, so software installed on
 * the test machine does not leak into the results. The scheduler runtime is built by hand and
 * handed in, while the probes pointer stays null and selects the process-wide HostProbes. Tests
 * therefore share that object, and each one makes its own directory for its scripts.
 */
#include "worker/reliability/capability.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "hpc/drivers/table.h"
#include "tests/support/temp_dir.h"
#include "util/json.h"
#include "util/sha256.h"
#include "worker/reliability/digests.h"

namespace korvanth::worker::reliability {
namespace {

// Returns void because ASSERT_EQ needs that; a failed chmod ends this helper, not the calling
// test.
void WriteScript(const std::string& path, std::string_view body) {
  // The stream is a temporary that closes at the end of this statement. The script is thus fully
  // written and no longer open for writing when it runs; Linux refuses to execute a file that is
  // still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// PATH is this test's bin directory alone while the scope lasts.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& dir) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

using Runtime = Result<hpcjobs::TrustedSchedulerRuntime>;

// The path is only stored here; this helper does not look for sbatch on the host.
Runtime SlurmRuntime() {
  hpcjobs::TrustedSchedulerRuntime rt;
  rt.default_type = "slurm";
  rt.submit_executables["slurm"] = "/usr/bin/sbatch";
  return rt;
}

TEST(CapabilityDocument, PinnedBytesWithFakeProbes) {
  testing::TempDir bin("kv_cap_bin_");
  // Written to stderr with a trailing blank: the expected "3.9.1" shows that both output streams
  // are read, the text is trimmed and the leading "Python " is dropped. The apptainer line below
  // keeps its whole text as the version.
  WriteScript(bin / "python3", "echo 'Python 3.9.1 ' >&2\n");
  WriteScript(bin / "apptainer", "echo 'apptainer version 1.2.3'\n");
  ScopedPath path(bin.path());
  config::Config cfg;
  cfg.env.apptainer.bin = bin / "apptainer";
  // A configured binary that does not exist stays in the software list, with its path but no
  // version member.
  cfg.env.singularity.bin = "/nonexistent/singularity";
  // Partitions and queues end up in one list: " b ", "a", "", "c" together with "b", "a" give a,
  // b, c after trimming, sorting and dropping blanks and duplicates.
  cfg.hpc.allowed_partitions = std::vector<std::string>{" b ", "a", "", "c"};
  cfg.hpc.allowed_queues = std::vector<std::string>{"b", "a"};
  Runtime rt = SlurmRuntime();
  // Members are filled by position, so this follows their order in CapabilityInputs. The
  // capabilities are given unsorted on purpose; the document lists pipeline_run first.
  CapabilityInputs in{"w1", {"validator_strict_sandbox_v1", "pipeline_run"}, &cfg, &rt};
  CapabilityDocument doc = BuildWorkerCapabilityDocument(in);
  const std::string expected =
      R"({"schema_version":"worker-capability.v2","worker_id":"w1",)"
      R"("capabilities":["pipeline_run","validator_strict_sandbox_v1"],)"
      R"("software":[{"name":"python","version":"3.9.1","executable":")" +
      bin / "python3" +
      R"("},{"name":"apptainer","version":"apptainer version 1.2.3","executable":")" +
      bin / "apptainer" +
      R"("},{"name":"singularity","executable":"/nonexistent/singularity"}],)"
      R"("scheduler":{"type":"slurm","partitions":["a","b","c"],"resource_classes":["standard_cpu"],)"
      R"("max_nodes":64,"max_walltime_seconds":604800},)"
      R"("filesystem":{"workdir_supported":true,"readonly_bundle_mount":true},)"
      R"("sandbox":{"review_preflight":true,"sandbox_preflight":false,"validator_execution":true},)"
      R"("host":{"operating_system":"linux","architecture":"amd64"}})";
  EXPECT_EQ(doc.json, expected);
  // The digest is bare hex over exactly these bytes, without a "sha256:" prefix.
  EXPECT_EQ(doc.digest, Sha256Hex(expected));
}

TEST(CapabilityDocument, ProbeOutcomes) {
  testing::TempDir bin("kv_cap_bin_");
  struct Case {
    std::string name;
    std::string python;  // script body; empty: no python3
    std::string want_software;
  } cases[] = {
      {"no python3", "", ""},
      {"failing python3", "exit 3\n", R"("software":[{"name":"python","executable":")"},
  };
  // Each pass first removes the script of the pass before, so a case with an empty body really
  // finds no python3 in the directory.
  for (const Case& c : cases) {
    ::unlink((bin / "python3").c_str());
    if (!c.python.empty()) WriteScript(bin / "python3", c.python);
    ScopedPath path(bin.path());
    CapabilityDocument doc = BuildWorkerCapabilityDocument({"w1", {}, nullptr, nullptr});
    if (c.want_software.empty()) {
      EXPECT_EQ(doc.json.find("software"), std::string::npos) << c.name;
    } else {
      // The wanted text has "executable" directly after "name", which proves that a python3
      // exiting with 3 is still listed, but without a version.
      EXPECT_NE(doc.json.find(c.want_software), std::string::npos) << c.name << doc.json;
    }
    // No usable scheduler: an empty object; no capabilities: left out.
    EXPECT_NE(doc.json.find(R"("scheduler":{},)"), std::string::npos) << doc.json;
    EXPECT_EQ(doc.json.find("capabilities"), std::string::npos);
  }
}

TEST(CapabilityDocument, SlurmPartitionsFromSinfo) {
  testing::TempDir bin("kv_cap_sinfo_");
  // Answers only to the arguments "-h -o %P" and fails otherwise, so the command line is tested
  // too. Of the three names printed, "debug*" loses the star with which Slurm marks its default
  // partition, and " batch " is trimmed and merges with "batch".
  WriteScript(bin / "sinfo",
              "[ \"$1 $2 $3\" = '-h -o %P' ] || exit 1\nprintf 'debug*\\nbatch\\n batch \\n'\n");
  config::Config cfg;
  cfg.hpc.schedulers = std::map<std::string, config::SchedulerConfig>{{"slurm", {}}};
  (*cfg.hpc.schedulers)["slurm"].bin_path = bin.path();
  EXPECT_EQ(DiscoverQueueNames(*hpc::drivers::Shared("slurm"), bin.path()),
            (std::vector<std::string>{"batch", "debug"}));
  Runtime rt = SlurmRuntime();
  CapabilityDocument doc = BuildWorkerCapabilityDocument({"w1", {}, &cfg, &rt});
  EXPECT_NE(doc.json.find(R"("partitions":["batch","debug"])"), std::string::npos) << doc.json;

  (*cfg.hpc.schedulers)["slurm"].bin_path = bin / "missing";
  // The directory now names nothing, and the partitions vanish although sinfo answered a moment
  // ago: an answer from one directory is not carried over to another.
  doc = BuildWorkerCapabilityDocument({"w1", {}, &cfg, &rt});
  EXPECT_EQ(doc.json.find("partitions"), std::string::npos);
  EXPECT_TRUE(DiscoverQueueNames(*hpc::drivers::Shared("slurm"), bin / "missing").empty());
}

TEST(RegistrationDigests, BundlesFollowTheConfiguration) {
  // Without a configuration the members are still written, as null, zero or empty text. Only the
  // start is compared, because the sandbox permission list that follows is not pinned here.
  EXPECT_TRUE(EncodeJSON(DeterministicBundle(nullptr))
                  .starts_with(R"({"exec_rules":"default-v1","hpc":{"allowed_partitions":null,)"
                               R"("allowed_queues":null,"default_scheduler":"","max_gpus":0,)"
                               R"("max_nodes":0,"max_walltime_days":0,"schedulers":null},)"
                               R"("sandbox":{"permissions":{"allow":[)"));
  config::Config cfg;
  cfg.model = config::ModelConfig{};
  cfg.model.provider = "anthropic";
  cfg.model.key = "k1";
  cfg.model.temperature = 0.5;
  // Unset members of the model are written as well, so the text has the same shape whichever of
  // them are set, and setting one later changes its value in place.
  EXPECT_EQ(EncodeJSON(LLMBundle(&cfg)),
            R"({"model":{"provider":"anthropic","base_url":"","key":"k1","model":"",)"
            R"("max_tokens":0,"context_window":0,"temperature":0.5,"reasoning_effort":"","qpm":0,)"
            R"("proxy":"","input":""},"models":null})");

  // The two digests are taken before any change and serve as the baseline. A new model key must
  // move the LLM digest and leave the deterministic one alone, while a new max_nodes must move the
  // deterministic one.
  const std::string det = CanonicalDigest(DeterministicBundle(&cfg));
  const std::string llm = CanonicalDigest(LLMBundle(&cfg));
  config::Config changed = cfg;
  changed.model.key = "k2";
  EXPECT_NE(CanonicalDigest(LLMBundle(&changed)), llm);
  EXPECT_EQ(CanonicalDigest(DeterministicBundle(&changed)), det);
  changed.hpc.max_nodes = 3;
  EXPECT_NE(CanonicalDigest(DeterministicBundle(&changed)), det);
  // Starts again from the baseline, so that the scheduler entry is the only difference. An entry
  // with nothing set still writes its members, empty or null.
  changed = cfg;
  changed.hpc.schedulers = std::map<std::string, config::SchedulerConfig>{{"slurm", {}}};
  const std::string sched = EncodeJSON(DeterministicBundle(&changed));
  EXPECT_NE(sched.find(R"("schedulers":{"slurm":{"bin_path":"","command_timeout":"",)"
                       R"("query_timeout":"","preflight":null,"env":null,"defaults":null}}})"),
            std::string::npos)
      << sched;
}

TEST(RegistrationDigests, StateCheckIDsAndSandboxSwitch) {
  config::Config cfg;
  cfg.state_checks =
      std::map<std::string, config::StateCheckConfig>{{"filesystem.workdir", {}}, {"a.custom", {}}};
  // One configured name equals a built-in one and so appears twice; the sorted order puts the pair
  // side by side.
  EXPECT_EQ(StateCheckIDs(&cfg),
            (std::vector<std::string>{"a.custom", "filesystem.capacity", "filesystem.workdir",
                                      "filesystem.workdir", "scheduler.command"}));
  EXPECT_FALSE(PreflightSandboxEnabled(&cfg));
  cfg.reliability.preflight_sandbox_enabled = true;
  // The switch alone is not enough while the configuration has no sandbox section.
  EXPECT_FALSE(PreflightSandboxEnabled(&cfg));
  cfg.sandbox = sandbox::DefaultConfig();
  // Set explicitly, so the test does not depend on what the default configuration holds.
  cfg.sandbox->sandbox.enabled = true;
  EXPECT_TRUE(PreflightSandboxEnabled(&cfg));
}

TEST(Helpers, CompactSortedStringsAndResolveExecutable) {
  // Traced: "" is dropped, " a" becomes "a", "a " equals the last one kept and is dropped, one "b"
  // stays, and "  " trims to nothing. Only neighbours are compared, so the input must already be
  // sorted for duplicates to meet.
  EXPECT_EQ(CompactSortedStrings({"", " a", "a ", "b", "b", "  "}),
            (std::vector<std::string>{"a", "b"}));
  testing::TempDir bin("kv_cap_res_");
  // A stream creates files without an execute bit, which makes this a regular file that must be
  // refused.
  std::ofstream(bin / "plain") << "x";
  WriteScript(bin / "tool", "true\n");
  EXPECT_EQ(ResolveExecutable(bin.path(), "tool").value_or(""), bin / "tool");
  EXPECT_EQ(ResolveExecutable(bin.path(), "plain").error().message(),
            "scheduler command " + bin / "plain" + " is not an executable regular file");
  // A missing file reports the failed stat, not the message about executables.
  EXPECT_EQ(ResolveExecutable(bin.path(), "none").error().message(),
            "stat " + bin / "none" + ": no such file or directory");
  EXPECT_EQ(FileSHA256(bin / "plain"), "sha256:" + Sha256Hex("x"));
  EXPECT_EQ(FileSHA256(bin / "none"), "");
  EXPECT_EQ(ExecutableVersion("  "), "");
}

TEST(ObservedEnvironment, Table) {
  testing::TempDir dir("kv_cap_env_");
  std::ofstream(dir / "img.sif") << "image";
  WriteScript(dir / "apptainer", "echo ' 1.3.0 '\n");
  const std::map<std::string, std::string> bins = {{"apptainer", dir / "apptainer"}};
  v1::TaskDispatch none;
  // No sandbox_env_config gives empty text, not "{}".
  EXPECT_EQ(ObservedExecutionEnvironmentJSON(none, bins), "");

  v1::TaskDispatch apptainer;
  apptainer.mutable_sandbox_env_config()->set_env_id("e1");
  apptainer.mutable_sandbox_env_config()->set_type(" ApptaINER ");
  // The leading blank survives in the reported image_ref, yet the digest is that of the file: the
  // path is trimmed for reading only. The type, in contrast, is reported trimmed and in lower
  // case.
  apptainer.mutable_sandbox_env_config()->set_image_ref(" " + dir / "img.sif");
  EXPECT_EQ(ObservedExecutionEnvironmentJSON(apptainer, bins),
            R"({"id":"e1","type":"apptainer","operating_system":"linux","architecture":"amd64",)"
            R"("host_or_container":"container","image_ref":" )" +
                dir / "img.sif" + R"(","image_digest":"sha256:)" + Sha256Hex("image") +
                R"(","runtime_name":"apptainer","runtime_version":"1.3.0"})");

  // With no type set, the environment is reported as "default" on the host, and members without a
  // value, such as the id and the image, are left out.
  v1::TaskDispatch plain;
  plain.mutable_sandbox_env_config()->set_conda_prefix("/opt/env");
  EXPECT_EQ(ObservedExecutionEnvironmentJSON(plain, bins),
            R"({"type":"default","operating_system":"linux","architecture":"amd64",)"
            R"("host_or_container":"host","conda_prefix":"/opt/env"})");
}

}  // namespace
}  // namespace korvanth::worker::reliability
