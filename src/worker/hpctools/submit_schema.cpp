#include "worker/hpctools/submit_schema.h"

#include <string>
#include <vector>

#include "util/text.h"

namespace korvanth::worker::hpctools {

namespace {

namespace ct = core::tools;
using nlohmann::json;

enum class Sched { kSlurm, kLSF, kPBS, kSGE };

Sched SchedOf(const hpc::SchedulerBackend* backend) {
  if (backend == nullptr || !backend->Driver()) return Sched::kSlurm;
  const std::string type = backend->Driver()->Type();
  if (type == hpc::kSchedulerLSF) return Sched::kLSF;
  if (type == hpc::kSchedulerPBS) return Sched::kPBS;
  if (type == hpc::kSchedulerSGE) return Sched::kSGE;
  return Sched::kSlurm;
}

const char* DescriptionOf(Sched s) {
  switch (s) {
    case Sched::kLSF:
      return "Submit an IBM Spectrum LSF 10.1+ job through bsub. This is the structured entry "
             "point; do not invoke bsub through the bash tool.\n\nRequests use portable queue, "
             "slot, memory, GPU, dependency, and array fields. LSF stdout defaults use %J for the "
             "job ID and %I for an array index. Structured requests are screened by HPCReviewer "
             "before submission.";
    case Sched::kPBS:
      return "Submit an OpenPBS/PBS Pro job through qsub. This is the structured entry point; do "
             "not invoke qsub through the bash tool.\n\nRequests use portable queue, resource, "
             "dependency, and array fields. Nodes, tasks, CPUs, GPUs, and memory are rendered as "
             "an OpenPBS select resource request. Structured requests are screened by HPCReviewer "
             "before submission.";
    case Sched::kSGE:
      return "Submit a Sun Grid Engine (SGE) job through qsub. This is the structured entry "
             "point; do not invoke qsub through the bash tool.\n\nRequests use portable queue, "
             "slot, memory, GPU, dependency, and array fields. Multi-slot requests use the "
             "configured parallel environment (PE). Structured requests are screened by "
             "HPCReviewer before submission.";
    case Sched::kSlurm:
      break;
  }
  return "Submit a Slurm HPC job. This is the structured entry point \u2014 do NOT run sbatch "
         "from the bash tool (it will be redirected back here).\n\nSpecs are screened by "
         "HPCReviewer. Hard limits (configurable per cluster):\n- partition and script are "
         "required.\n- Defaults: nodes <= 64, gpus <= 16, walltime_minutes <= 10080 (7 days). "
         "Cluster may tighten further.\n- If the cluster publishes a partition allow-list, "
         "partition must be in it.\n\nScript content (inline or file) gets an LLM second-pass: "
         "destructive ops (rm -rf on shared paths, mkfs), outbound transfer of credentials, and "
         "indirect scheduler calls (subprocess.run(\"sbatch ...\")) are blocked.\n\nTip: chain "
         "stages via the dependency field (e.g. \"afterok:1234\") instead of polling inside the "
         "script.";
}

// One text per scheduler, in the order Slurm, LSF, PBS, SGE; null: not offered.
struct PerSched {
  const char* slurm;
  const char* lsf;
  const char* pbs;
  const char* sge;
  const char* For(Sched s) const {
    switch (s) {
      case Sched::kLSF:
        return lsf;
      case Sched::kPBS:
        return pbs;
      case Sched::kSGE:
        return sge;
      case Sched::kSlurm:
        break;
    }
    return slurm;
  }
};

std::string Default(const hpc::SchedulerBackend* backend, const char* key) {
  if (backend == nullptr) return "";
  hpc::SchedulerRuntimeConfig runtime = backend->RuntimeConfig();
  if (!runtime.defaults) return "";
  auto it = runtime.defaults->find(key);
  return it == runtime.defaults->end() ? "" : it->second;
}

json NativeOptionsProperties() {
  auto prop = [](int max, const char* text) {
    return json{{"type", "string"}, {"maxLength", max}, {"description", text}};
  };
  return json{
      {"application_profile",
       prop(59,
            "LSF application profile passed with bsub -app; server validates at most 59 "
            "UTF-8 bytes and schema length is advisory")},
      {"service_class",
       prop(59,
            "LSF service class passed with bsub -sla; server validates at most 59 UTF-8 "
            "bytes and schema length is advisory")},
      {"reservation_id",
       prop(120,
            "LSF advance reservation ID passed with bsub -U; server validates at most 120 "
            "UTF-8 bytes and schema length is advisory")},
  };
}

}  // namespace

ct::Tool NewSubmitHPCJobToolDefinition(const hpc::SchedulerBackend* backend,
                                       ct::ToolHandlerFunc handler) {
  const Sched s = SchedOf(backend);
  const bool slurm = s == Sched::kSlurm;
  const bool queue_required = !slurm && TrimSpace(Default(backend, "queue")).empty();
  std::vector<ct::ToolOption> options;
  options.push_back(ct::WithDescription(DescriptionOf(s)));
  auto text = [&](const char* name, const PerSched& d, bool required = false) {
    const char* desc = d.For(s);
    if (desc == nullptr) return;
    if (required) {
      options.push_back(ct::WithString(name, ct::Description(desc), ct::Required()));
    } else {
      options.push_back(ct::WithString(name, ct::Description(desc)));
    }
  };
  auto number = [&](const char* name, const PerSched& d) {
    if (const char* desc = d.For(s)) options.push_back(ct::WithNumber(name, ct::Description(desc)));
  };
  auto strings = [&](const char* name, const PerSched& d) {
    if (const char* desc = d.For(s)) {
      options.push_back(
          ct::WithArray(name, ct::Description(desc), ct::Items(json{{"type", "string"}})));
    }
  };
  const char* kScript =
      "Script path on the worker filesystem, or inline shell content when script_inline is true";
  text("script", {kScript, kScript, kScript, kScript}, true);
  const char* kInline = "Set true when 'script' contains inline shell content rather than a path";
  options.push_back(ct::WithBoolean("script_inline", ct::Description(kInline)));
  text(
      "queue",
      {nullptr, "IBM Spectrum LSF queue, e.g. 'normal' or 'gpu'",
       "OpenPBS/PBS Pro queue, e.g. 'workq' or 'gpu'", "Sun Grid Engine (SGE) queue, e.g. 'all.q'"},
      queue_required);
  text("partition", {"Slurm partition, e.g. 'compute', 'gpu'", nullptr, nullptr, nullptr}, slurm);
  number("nodes", {"Number of nodes (default 1)", "Number of hosts requested (default 1)",
                   "Number of PBS chunks/nodes requested (default 1)",
                   "Number of SGE slots when no per-slot count is set; otherwise multiplied by "
                   "slots per host"});
  number("ntasks_per_node",
         {"Tasks per node", "LSF slots per selected host", "MPI processes per selected PBS chunk",
          "SGE slots per host used with nodes to calculate total slots"});
  number("cpus_per_task", {"CPUs per task", nullptr, "CPUs per task used to calculate PBS ncpus",
                           "Legacy slots-per-task value used when ntasks_per_node is not set"});
  number("gpus", {"Number of GPUs", "Number of GPUs", "Total GPUs across the entire job",
                  "Total GPUs across the entire job"});
  text("gpu_type", {"GPU model, e.g. 'a100'", "GPU model, e.g. 'a100'", nullptr, nullptr});
  text("memory", {"Memory, e.g. '64G'", "Memory reserved per selected host, e.g. '64G'",
                  "Memory per selected PBS chunk, e.g. '64G'", "Memory per slot, e.g. '64G'"});
  const char* kWalltime = "Walltime in minutes";
  number("walltime_minutes", {kWalltime, kWalltime, kWalltime, kWalltime});
  text("job_name", {"Slurm job name", "LSF job name", "PBS job name", "SGE job name"});
  text("output_path", {"Stdout file path", "Stdout file path; LSF %J and %I tokens are supported",
                       "Stdout file path", "Stdout file path"});
  text("error_path",
       {"Stderr file path", "Stderr file path; omitted means stderr remains joined with stdout",
        "Stderr file path", "Stderr file path"});
  const char* kWorkDir = "Working directory for the job";
  text("work_dir", {kWorkDir, kWorkDir, kWorkDir, kWorkDir});
  options.push_back(ct::WithObject(
      "environment", ct::Description("Environment variables exported before the job script runs"),
      ct::AdditionalProperties(json{{"type", "string"}})));
  const char* kPortable = "Portable dependency expression, e.g. 'afterok:1234'";
  text("dependency", {"Slurm --dependency, e.g. 'afterok:1234'", kPortable,
                      "Portable dependency expression, e.g. 'afterok:123.server'", kPortable});
  text("array", {"Slurm --array spec, e.g. '1-10'", "LSF array indices, e.g. '1-10'",
                 "PBS array indices, e.g. '1-10' or '1-10%2'",
                 "SGE array indices, e.g. '1-10' or '1-10%2'"});
  text("qos", {"Slurm QOS", nullptr, nullptr, nullptr});
  text("account", {"Slurm account", "LSF project name passed to bsub",
                   "PBS account/project passed to qsub", "SGE account/project passed to qsub"});
  const char* kModules = "Modules to load before the script runs";
  strings("modules", {kModules, kModules, kModules, kModules});
  strings("extra_args",
          {"Advanced: extra sbatch flags appended verbatim", nullptr, nullptr, nullptr});
  if (s == Sched::kLSF && Default(backend, "native_options_enabled") == "true") {
    options.push_back(ct::WithObject(
        "native_options",
        ct::Description("Administrator-enabled, structured IBM Spectrum LSF options"),
        ct::AdditionalProperties(false), ct::Properties(NativeOptionsProperties())));
  }
  options.push_back(ct::WithToolHandler(std::move(handler)));
  return ct::NewTool("submit_hpc_job",
                     ct::ToolTraits(ct::Effect::kMutating, ct::Evidence::kRunsJobs,
                                    ct::Program::kBatchJob, ct::Progress::kArguments),
                     options);
}

}  // namespace korvanth::worker::hpctools
