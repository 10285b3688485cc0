/*
 * Builds the tool definition by walking the parameters in a fixed order and adding those for which
 * the scheduler's profile supplies a description. The profile texts thus decide which parameters
 * exist, while the backend's runtime defaults decide whether queue is required and whether native
 * options appear. Small lambdas collect the options into one vector, which is handed over with the
 * handler at the end.
 */
#include "worker/hpctools/submit_schema.h"

#include <string>
#include <vector>

#include "hpc/profiles/profiles.h"
#include "util/text.h"

namespace korvanth::worker::hpctools {

namespace {

namespace ct = core::tools;
using nlohmann::json;

// Gives an empty string for a null backend, for absent defaults and for an unknown key, so callers
// need no separate checks.
std::string Default(const hpc::SchedulerBackend* backend, const char* key) {
  if (backend == nullptr) return "";
  // The local object keeps the map alive while the iterator below points into it.
  hpc::SchedulerRuntimeConfig runtime = backend->RuntimeConfig();
  if (!runtime.defaults) return "";
  auto it = runtime.defaults->find(key);
  return it == runtime.defaults->end() ? "" : it->second;
}

json NativeOptionsProperties(const std::vector<hpc::NativeSubmitOption>& fields) {
  // Starting from an explicit object makes an empty field list come out as {} rather than null.
  json out = json::object();
  for (const hpc::NativeSubmitOption& f : fields) {
    out[std::string(f.name)] = json{{"type", "string"},
                                    {"maxLength", f.max_length},
                                    {"description", std::string(f.description)}};
  }
  return out;
}

}  // namespace

ct::Tool NewSubmitHPCJobToolDefinition(const hpc::SchedulerBackend* backend,
                                       ct::ToolHandlerFunc handler) {
  const hpc::SubmitSchemaTexts& t = hpc::profiles::Of(backend).submit_schema;
  // Blanks do not count as a default: "   " leaves queue required, while "  q " makes it optional.
  const bool queue_required = TrimSpace(Default(backend, "queue")).empty();
  std::vector<ct::ToolOption> options;
  options.push_back(ct::WithDescription(std::string(t.description)));
  auto text = [&](const char* name, std::string_view desc, bool required = false) {
    // An empty description drops the parameter even when it is marked required. This is how Slurm
    // avoids a required queue although queue_required is true for it without a default.
    if (desc.empty()) return;
    if (required) {
      options.push_back(ct::WithString(name, ct::Description(std::string(desc)), ct::Required()));
    } else {
      options.push_back(ct::WithString(name, ct::Description(std::string(desc))));
    }
  };
  auto number = [&](const char* name, std::string_view desc) {
    if (!desc.empty()) options.push_back(ct::WithNumber(name, ct::Description(std::string(desc))));
  };
  auto strings = [&](const char* name, std::string_view desc) {
    if (!desc.empty()) {
      options.push_back(ct::WithArray(name, ct::Description(std::string(desc)),
                                      ct::Items(json{{"type", "string"}})));
    }
  };
  const char* kScript =
      "Script path on the worker filesystem, or inline shell content when script_inline is true";
  // Parameters with literal text, such as this one, are offered for every scheduler; those
  // described from t depend on the profile.
  text("script", kScript, true);
  const char* kInline = "Set true when 'script' contains inline shell content rather than a path";
  options.push_back(ct::WithBoolean("script_inline", ct::Description(kInline)));
  text("queue", t.queue, queue_required);
  text("partition", t.partition, true);
  number("nodes", t.nodes);
  number("ntasks_per_node", t.ntasks_per_node);
  number("cpus_per_task", t.cpus_per_task);
  number("gpus", t.gpus);
  text("gpu_type", t.gpu_type);
  text("memory", t.memory);
  number("walltime_minutes", "Walltime in minutes");
  text("job_name", t.job_name);
  text("output_path", t.output_path);
  text("error_path", t.error_path);
  text("work_dir", "Working directory for the job");
  options.push_back(ct::WithObject(
      "environment", ct::Description("Environment variables exported before the job script runs"),
      ct::AdditionalProperties(json{{"type", "string"}})));
  text("dependency", t.dependency);
  text("array", t.array);
  text("qos", t.qos);
  text("account", t.account);
  strings("modules", "Modules to load before the script runs");
  strings("extra_args", t.extra_args);
  // The value is compared without trimming or case folding, so "True" and " true" both leave the
  // object out.
  if (!t.native_option_fields.empty() && Default(backend, "native_options_enabled") == "true") {
    options.push_back(
        ct::WithObject("native_options", ct::Description(std::string(t.native_options)),
                       ct::AdditionalProperties(false),
                       ct::Properties(NativeOptionsProperties(t.native_option_fields))));
  }
  options.push_back(ct::WithToolHandler(std::move(handler)));
  return ct::NewTool("submit_hpc_job",
                     ct::ToolTraits(ct::Effect::kMutating, ct::Evidence::kRunsJobs,
                                    ct::Program::kBatchJob, ct::Progress::kArguments),
                     options);
}

}  // namespace korvanth::worker::hpctools
