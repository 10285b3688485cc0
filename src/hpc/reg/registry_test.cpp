/*
 * Checks BuildBackend through what a caller can observe. Accepted configurations are read back
 * through the backend's accessors and through a plan passed to PrepareSubmit, which shows whether
 * bin_path reached the command. Refused ones are compared by whole message, error kind and
 * retryability, so a change of wording in a configuration error shows up here. The tests share no
 * state: each builds its own entries and its own backend.
 */
#include "hpc/reg/registry.h"

#include <gtest/gtest.h>

namespace korvanth::hpc::reg {
namespace {

using namespace std::chrono_literals;
using config::SchedulerConfig;

// Slurm needs no entry of its own, unlike pbs and lsf in the refusals below, so a
// default-constructed section must still give a usable backend. The timeouts checked here, 30s for
// submitting and 15s for queries, are what applies when no entry sets them. An unset env or
// defaults must stay absent and not turn into an empty map.
TEST(BuildBackend, EmptyConfigurationIsSlurm) {
  auto b = BuildBackend(config::HPCConfig{});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->Type(), "slurm");
  EXPECT_EQ((*b)->SubmitTimeout(), 30s);
  EXPECT_EQ((*b)->QueryTimeout(), 15s);
  EXPECT_FALSE((*b)->PreflightEnabled());
  SchedulerRuntimeConfig rt = (*b)->RuntimeConfig();
  EXPECT_EQ(rt.bin_path, "");
  EXPECT_FALSE(rt.env.has_value());
  EXPECT_FALSE(rt.defaults.has_value());
}

TEST(BuildBackend, Accepted) {
  SchedulerConfig tuned;
  tuned.bin_path = "/opt/slurm/bin";
  tuned.command_timeout = "1m30s";
  tuned.query_timeout = "500ms";
  tuned.preflight = true;
  tuned.env = config::StringMap{{"SLURM_CONF", "/etc/x.conf"}};
  // The active name and the map key are spelled differently on purpose: " Slurm\t" and "SLURM"
  // both have to normalise to "slurm" before they can meet. The duration "1m30s" is then read as
  // 60 + 30 = 90 seconds.
  auto b = BuildBackend(" Slurm\t", SchedulerConfigs{{"SLURM", tuned}});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->SubmitTimeout(), 90s);
  EXPECT_EQ((*b)->QueryTimeout(), 500ms);
  EXPECT_TRUE((*b)->PreflightEnabled());
  EXPECT_EQ((*b)->RuntimeConfig().env->at("SLURM_CONF"), "/etc/x.conf");
  // The plan names a bare program; PrepareSubmit has to put the configured directory in front of
  // it, giving "/opt/slurm/bin/sbatch".
  SubmitPlan plan{.binary = "sbatch"};
  EXPECT_EQ((*b)->PrepareSubmit(&plan)->binary, "/opt/slurm/bin/sbatch");
}

TEST(BuildBackend, PBSAndSGE) {
  // Keys are normalised before the lookup.
  struct Case {
    std::string active, key;
  } cases[] = {{"pbs", "PBS"}, {" SGE", "sge"}};
  for (const Case& c : cases) {
    SchedulerConfig entry;
    entry.bin_path = "/opt/sched/bin";
    auto b = BuildBackend(c.active, SchedulerConfigs{{c.key, entry}});
    ASSERT_TRUE(b) << b.error().message();
    // The expected type is derived from the input, so " SGE" is compared as "sge".
    EXPECT_EQ((*b)->Type(), NormalizeSchedulerType(c.active));
    EXPECT_FALSE((*b)->PreflightEnabled());
    SubmitPlan plan{.logical_binary = "qsub", .binary = "qsub"};
    EXPECT_EQ((*b)->PrepareSubmit(&plan)->binary, "/opt/sched/bin/qsub");
  }
}

// The preflight setting has three states for LSF: unset means on, and an explicit false turns it
// off. Slurm, PBS and SGE stay off when it is unset, as the tests above check. The default "queue"
// is also accepted here, which the refusal of "partition" below relies on.
TEST(BuildBackend, LSFPreflightsUnlessSwitchedOff) {
  SchedulerConfig entry;
  entry.defaults = config::StringMap{{"queue", "normal"}};
  auto b = BuildBackend("lsf", SchedulerConfigs{{"lsf", entry}});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->Type(), "lsf");
  EXPECT_TRUE((*b)->PreflightEnabled());
  entry.preflight = false;
  auto off = BuildBackend("lsf", SchedulerConfigs{{"lsf", entry}});
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE((*off)->PreflightEnabled());
}

TEST(BuildBackend, Refusals) {
  // Starts from a default entry and applies one edit, so that a row shows just the field that
  // makes it fail.
  auto with = [](auto edit) {
    SchedulerConfig c;
    edit(c);
    return c;
  };
  SchedulerConfig plain;
  // An absent `entries` and a map without the active key are separate cases: the first is tried
  // with lsf, the second with pbs. Where a message lists several keys, std::map order decides:
  // "Slurm" sorts before "slurm" because upper-case letters come first in byte order.
  struct Case {
    std::string name, active;
    std::optional<SchedulerConfigs> entries;
    std::string want;
  } cases[] = {
      {"unknown active", "torque", std::nullopt,
       "hpc.default_scheduler: unsupported active scheduler \"torque\""},
      {"carriage return trimmed, lsf needs an entry", " LSF\r\n", std::nullopt,
       "hpc.schedulers.lsf: an explicit configuration entry is required"},
      {"pbs needs an entry", "pbs", SchedulerConfigs{{"slurm", plain}},
       "hpc.schedulers.pbs: an explicit configuration entry is required"},
      {"pbs defaults", "pbs",
       SchedulerConfigs{
           {"pbs", with([](auto& c) {
              // "queue" is a valid PBS default, so the message must name parallel_environment
              // alone.
              c.defaults = config::StringMap{{"queue", "a"}, {"parallel_environment", "b"}};
            })}},
       "hpc.schedulers.pbs.defaults: unsupported PBS default keys: parallel_environment"},
      {"duplicate keys", "", SchedulerConfigs{{"slurm", plain}, {"Slurm", plain}},
       "hpc.schedulers.slurm: ambiguous duplicate scheduler keys [\"Slurm\" \"slurm\"]"},
      {"blank key", "", SchedulerConfigs{{"  ", plain}},
       "hpc.schedulers: scheduler key \"  \" normalizes to empty"},
      {"additional entry", "slurm", SchedulerConfigs{{"lsf", plain}, {"slurm", plain}},
       "hpc.schedulers.lsf: additional scheduler entry is not allowed when \"slurm\" is active"},
      {"unknown additional entry", "", SchedulerConfigs{{"Torque", plain}},
       "hpc.schedulers.torque: additional scheduler entry is not allowed when \"slurm\" is active"},
      {"unitless timeout", "",
       SchedulerConfigs{{"slurm", with([](auto& c) { c.command_timeout = "30"; })}},
       "hpc.schedulers.slurm.command_timeout: invalid duration \"30\": time: missing unit in "
       "duration \"30\""},
      {"leading blank", "",
       SchedulerConfigs{{"slurm", with([](auto& c) { c.query_timeout = " 5s"; })}},
       "hpc.schedulers.slurm.query_timeout: invalid duration \" 5s\": time: invalid duration "
       "\" 5s\""},
      {"zero timeout", "",
       SchedulerConfigs{{"slurm", with([](auto& c) { c.command_timeout = "0s"; })}},
       "hpc.schedulers.slurm.command_timeout: duration must be greater than zero"},
      {"negative timeout", "",
       SchedulerConfigs{{"slurm", with([](auto& c) { c.query_timeout = "-5s"; })}},
       "hpc.schedulers.slurm.query_timeout: duration must be greater than zero"},
      {"bin_path not clean", "",
       SchedulerConfigs{{"slurm", with([](auto& c) { c.bin_path = "/opt/slurm/bin/"; })}},
       "hpc.schedulers.slurm.bin_path: scheduler bin_path must be clean: \"/opt/slurm/bin/\""},
      {"bin_path relative", "",
       SchedulerConfigs{{"slurm", with([](auto& c) { c.bin_path = "bin"; })}},
       "hpc.schedulers.slurm.bin_path: scheduler bin_path must be absolute: \"bin\""},
      {"driver defaults", "",
       SchedulerConfigs{{"slurm", with([](auto& c) {
                           // Written as queue, account but reported as account, queue: the list is
                           // sorted, whatever order the entry was written in.
                           c.defaults = config::StringMap{{"queue", "a"}, {"account", "b"}};
                         })}},
       "hpc.schedulers.slurm.defaults: unsupported Slurm default keys: account, queue"},
      {"lsf defaults", "lsf",
       SchedulerConfigs{{"lsf", with([](auto& c) {
                           // Just "partition" is refused, since LSF accepts "queue". The LSF text
                           // puts its keys in brackets and quotes, unlike the PBS and Slurm ones.
                           c.defaults = config::StringMap{{"partition", "a"}, {"queue", "b"}};
                         })}},
       "hpc.schedulers.lsf.defaults: unsupported LSF default keys: [\"partition\"]"},
  };
  for (const Case& c : cases) {
    auto b = BuildBackend(c.active, c.entries);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().message(), c.want) << c.name;
    // The typed error has to be recoverable from the general one. The null check is an ASSERT
    // because the lines after it dereference the pointer. A configuration mistake must not be
    // marked retryable, as repeating the call would give the same answer.
    const SchedulerError* typed = AsSchedulerError(b.error());
    ASSERT_NE(typed, nullptr) << c.name;
    EXPECT_EQ(typed->kind, kInvalidConfig) << c.name;
    EXPECT_FALSE(typed->retryable) << c.name;
  }
}

}  // namespace
}  // namespace korvanth::hpc::reg
