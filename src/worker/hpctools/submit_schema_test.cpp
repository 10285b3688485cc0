/*
 * Checks the tool definition from outside, as the JSON a model would receive. Backend wraps a real
 * driver in PermissiveDriver and builds a backend with chosen defaults, Schema turns the resulting
 * tool into JSON, and the tests compare that with golden files or with expected counts and
 * required lists. The golden test doubles as the way to rewrite its files, controlled by an
 * environment variable.
 */
#include "worker/hpctools/submit_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "hpc/lsf/driver.h"
#include "hpc/pbs/driver.h"
#include "hpc/sge/driver.h"
#include "hpc/slurm/driver.h"

namespace korvanth::worker::hpctools {
namespace {

using nlohmann::json;

// A driver that takes any runtime defaults, so the schema can be shown
// defaults the real drivers would refuse at start-up.
class PermissiveDriver final : public hpc::SchedulerDriver {
 public:
  explicit PermissiveDriver(std::shared_ptr<const hpc::SchedulerDriver> inner)
      : d_(std::move(inner)) {}
  std::optional<hpc::StringMap> AdapterEnv() const override { return d_->AdapterEnv(); }
  Status ApplyDefaults(hpc::HPCJobSpec& s, const hpc::SchedulerRuntimeConfig& r) const override {
    return d_->ApplyDefaults(s, r);
  }
  Result<hpc::CancelPlan> CancelPlan(const std::vector<std::string>& ids) const override {
    return d_->CancelPlan(ids);
  }
  std::string CancelledNativeStatus() const override { return d_->CancelledNativeStatus(); }
  hpc::SchedulerCapabilities Capabilities() const override { return d_->Capabilities(); }
  hpc::SchedulerError ClassifyError(std::string_view b, std::string_view o, std::string_view e,
                                    int64_t c) const override {
    return d_->ClassifyError(b, o, e, c);
  }
  Result<std::string> ExtractJobID(std::string_view o) const override {
    return d_->ExtractJobID(o);
  }
  bool IsTerminal(std::string_view s) const override { return d_->IsTerminal(s); }
  std::string NormalizeStatus(std::string_view s) const override { return d_->NormalizeStatus(s); }
  hpc::PreflightParse ParsePreflightOutput(std::string_view p, std::string_view o,
                                           std::string_view e, int64_t c,
                                           const hpc::SchedulerRuntimeConfig& r) const override {
    return d_->ParsePreflightOutput(p, o, e, c, r);
  }
  Result<std::map<std::string, hpc::JobState>> ParseQueryOutput(
      std::string_view b, std::string_view o, const std::vector<hpc::JobRef>& r) const override {
    return d_->ParseQueryOutput(b, o, r);
  }
  Result<std::vector<hpc::SubmissionMatch>> ParseSubmissionMatches(
      std::string_view b, std::string_view o, const hpc::SubmissionRef& r) const override {
    return d_->ParseSubmissionMatches(b, o, r);
  }
  std::optional<hpc::PreflightPlan> PreflightPlan() const override { return d_->PreflightPlan(); }
  // Forwarding the profile is what makes the schema come out as the wrapped scheduler's, since the
  // definition is built from profile texts.
  const hpc::SchedulerProfile& Profile() const override { return d_->Profile(); }
  Result<hpc::QueryPlan> QueryPlan(const std::vector<hpc::JobRef>& r) const override {
    return d_->QueryPlan(r);
  }
  Result<hpc::QueryPlan> ReconcileSubmissionPlan(const hpc::SubmissionRef& r) const override {
    return d_->ReconcileSubmissionPlan(r);
  }
  std::string RenderHelpfulError(std::string_view b, std::string_view o, std::string_view e,
                                 int64_t c) const override {
    return d_->RenderHelpfulError(b, o, e, c);
  }
  Result<hpc::SubmitPlan> SubmitPlan(const hpc::HPCJobSpec* s,
                                     const sandbox::ExecutionContext& x) const override {
    return d_->SubmitPlan(s, x);
  }
  const hpc::SubmitOptionTable& SubmitOptions() const override { return d_->SubmitOptions(); }
  std::vector<std::string> SupportedDefaultKeys() const override {
    return d_->SupportedDefaultKeys();
  }
  hpc::SchedulerType Type() const override { return d_->Type(); }
  Status Validate(const hpc::HPCJobSpec& s) const override { return d_->Validate(s); }
  // The one override that does not forward. It reports success for whatever it is given, which
  // lets values such as "True" or a blank queue reach the schema code.
  Status ValidateRuntimeConfig(const hpc::SchedulerRuntimeConfig&) const override { return {}; }

 private:
  std::shared_ptr<const hpc::SchedulerDriver> d_;
};

// Builds a backend around the driver with the given defaults. A failure is recorded as a test
// failure and yields null.
std::unique_ptr<hpc::SchedulerBackend> Backend(std::shared_ptr<const hpc::SchedulerDriver> driver,
                                               hpc::StringMap defaults = {}) {
  hpc::SchedulerRuntimeConfig runtime;
  // With no defaults given, the optional stays unset, so the schema code's path for absent
  // defaults is exercised as well.
  if (!defaults.empty()) runtime.defaults = std::move(defaults);
  auto b = hpc::SchedulerBackend::New(std::make_shared<PermissiveDriver>(std::move(driver)),
                                      std::move(runtime), {}, false);
  // A null backend is valid input for the schema and gives the default scheduler's definition, so
  // without this check a failed setup could pass for a Slurm case. The error text is read only
  // when the check fails.
  EXPECT_TRUE(b) << b.error().message();
  return b ? std::move(*b) : nullptr;
}

// Flattens a tool to one JSON value. The null handler is enough because the tests never call the
// tool.
json Schema(const hpc::SchedulerBackend* backend) {
  core::tools::Tool tool = NewSubmitHPCJobToolDefinition(backend, nullptr);
  EXPECT_EQ(tool.name, "submit_hpc_job");
  json out = tool.GetParameters();
  // The tool's description is not part of its parameters, so it is added here to be covered by the
  // golden comparison too.
  out["description"] = tool.description;
  return out;
}

// An unreadable file gives an empty string, which cannot equal the generated text because that
// ends in at least a newline; a lost golden file therefore fails the test.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole definition per scheduler against a reviewed golden file; set
// KV_UPDATE_GOLDEN=1 to rewrite them after a deliberate change.
TEST(SubmitSchemaTest, GoldenPerScheduler) {
  struct Case {
    const char* golden;
    // A factory rather than a finished backend, so that each one is built inside the loop, where a
    // setup failure is reported under the trace of its own case.
    std::function<std::unique_ptr<hpc::SchedulerBackend>()> backend;
  };
  const Case cases[] = {
      {"submit_schema_slurm.json", [] { return Backend(hpc::slurm::New()); }},
      {"submit_schema_lsf.json", [] { return Backend(hpc::lsf::New()); }},
      {"submit_schema_lsf_native.json",
       [] {
         // Covers two variations in one file: native options are offered, and the padded queue
         // default makes the queue parameter optional.
         return Backend(hpc::lsf::New(), {{"native_options_enabled", "true"}, {"queue", "  q "}});
       }},
      {"submit_schema_pbs.json", [] { return Backend(hpc::pbs::New()); }},
      {"submit_schema_sge.json", [] { return Backend(hpc::sge::New()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    auto backend = c.backend();
    // Two-space indentation and the final newline are part of the comparison, so a golden file
    // edited by hand must keep both.
    std::string got = Schema(backend.get()).dump(2) + "\n";
    // Being set is what counts, not the value: even an empty value or 0 rewrites the files. Such a
    // run compares nothing, so the tests need a second run without the variable.
    if (std::getenv("KV_UPDATE_GOLDEN") != nullptr) {
      // The temporary stream is closed at the end of the statement, so the text is written out
      // before the next case starts.
      std::ofstream(std::string(KV_TEST_DATA_DIR) + "/" + c.golden) << got;
      continue;
    }
    EXPECT_EQ(got, Golden(c.golden));
  }
}

TEST(SubmitSchemaTest, ParameterCountsAndRequiredLists) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<hpc::SchedulerBackend>()> backend;
    // Slurm has 21 parameters and the other schedulers 18; native_options brings LSF to 19. Adding
    // a parameter with fixed text raises every count here.
    size_t properties;
    std::vector<std::string> required;
  };
  const Case cases[] = {
      {"no backend",
       [] { return std::unique_ptr<hpc::SchedulerBackend>(); },
       21,
       {"script", "partition"}},
      {"slurm", [] { return Backend(hpc::slurm::New()); }, 21, {"script", "partition"}},
      {"lsf without a queue", [] { return Backend(hpc::lsf::New()); }, 18, {"script", "queue"}},
      {"lsf queue of blanks",
       [] {
         // A default made of blanks is treated like none, so queue stays in the required list.
         return Backend(hpc::lsf::New(), {{"queue", "   "}});
       },
       18,
       {"script", "queue"}},
      {"lsf padded default queue",
       [] {
         // Surrounded by blanks but not empty, this default is enough to take queue off the
         // required list.
         return Backend(hpc::lsf::New(), {{"queue", "  q "}});
       },
       18,
       {"script"}},
      {"lsf native enabled",
       [] {
         return Backend(hpc::lsf::New(), {{"native_options_enabled", "true"}});
       },
       19,
       {"script", "queue"}},
      {"lsf native True",
       [] {
         // This row and the next three show that nothing but the exact lower-case word enables
         // native options; the count stays at 18 for each.
         return Backend(hpc::lsf::New(), {{"native_options_enabled", "True"}});
       },
       18,
       {"script", "queue"}},
      {"lsf native TRUE",
       [] {
         return Backend(hpc::lsf::New(), {{"native_options_enabled", "TRUE"}});
       },
       18,
       {"script", "queue"}},
      {"lsf native blank-led",
       [] {
         return Backend(hpc::lsf::New(), {{"native_options_enabled", " true"}});
       },
       18,
       {"script", "queue"}},
      {"lsf native yes",
       [] {
         return Backend(hpc::lsf::New(), {{"native_options_enabled", "yes"}});
       },
       18,
       {"script", "queue"}},
      {"pbs", [] { return Backend(hpc::pbs::New()); }, 18, {"script", "queue"}},
      {"sge with a queue",
       [] {
         return Backend(hpc::sge::New(), {{"queue", "all.q"}});
       },
       18,
       {"script"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = c.backend();
    json schema = Schema(backend.get());
    EXPECT_EQ(schema["properties"].size(), c.properties);
    // Vectors are compared element by element, so the order of the required names is checked as
    // well as their presence.
    EXPECT_EQ(schema["required"].get<std::vector<std::string>>(), c.required);
    for (const auto& [name, prop] : schema["properties"].items()) {
      EXPECT_TRUE(prop.contains("type") && prop.contains("description")) << name;
      // Defaults and numeric limits must stay out of the schema properties; this guards against
      // adding them along with a new parameter.
      EXPECT_FALSE(prop.contains("default") || prop.contains("minimum") || prop.contains("maximum"))
          << name;
    }
  }
}

TEST(SubmitSchemaTest, SlurmDescriptionIsExact) {
  core::tools::Tool tool = NewSubmitHPCJobToolDefinition(nullptr, nullptr);
  // The size is in bytes, not characters: the dash in the text below takes three bytes in UTF-8.
  // Rewording the description means updating this number.
  EXPECT_EQ(tool.description.size(), 742u);
  EXPECT_THAT(tool.description,
              ::testing::HasSubstr("structured entry point \u2014 do NOT run sbatch"));
}

}  // namespace
}  // namespace korvanth::worker::hpctools
