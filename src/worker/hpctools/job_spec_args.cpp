/*
 * Turns the JSON arguments of a job submission into an HPCJobSpec and then settles its paths.
 * Decoding is driven by a table: SpecFields pairs each key with a setter bound to a member of the
 * spec, and DecodeHPCJobSpec finds the entry for each key and hands it the value. The first
 * failure ends decoding and drops the partly filled spec, so a caller gets a whole spec or an
 * error. NormalizeHPCJobPaths then works on the finished spec, using the directories of the call's
 * context.
 */
#include "worker/hpctools/job_spec_args.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hpc/profile.h"
#include "hpc/profiles/profiles.h"
#include "hpc/types.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::worker::hpctools {

namespace {

using nlohmann::json;

// --- decoding ------------------------------------------------------------

std::string JSONKind(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error TypeError(const json& v, std::string_view field, std::string_view type) {
  std::string what = JSONKind(v);
  // Numbers show their value as well, so 1.5 is reported as "number 1.5", while a string is
  // reported by kind only.
  if (v.is_number()) what += " " + v.dump();
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", what, Quote(field), type));
}

// The setter writes through a reference into the spec it was built for, so a Field must not
// outlive that spec.
struct Field {
  const char* name;
  std::function<Status(const json&)> set;
};

// Capturing the reference parameter by reference binds to the spec's member itself, so the setters
// stay valid after the helper lambdas return. A new member needs an entry in the table below, or
// its key is refused as unknown.
std::vector<Field> SpecFields(hpc::HPCJobSpec& s) {
  auto text = [](std::string& out, const char* name) {
    return Field{name, [&out, name](const json& v) -> Status {
                   if (!v.is_string()) return Fail(TypeError(v, name, "string"));
                   out = v.get<std::string>();
                   return {};
                 }};
  };
  auto whole = [](int64_t& out, const char* name) {
    return Field{
        name, [&out, name](const json& v) -> Status {
          // A whole number past int64 is refused as the wrong type
          // rather than wrapped or converted out of range.
          if (v.is_number_unsigned()) {
            if (v.get<uint64_t>() <= uint64_t{INT64_MAX}) {
              out = static_cast<int64_t>(v.get<uint64_t>());
              return {};
            }
          } else if (v.is_number_integer()) {
            // is_number_integer() is true for unsigned values too, so those must be tested first.
            // From parsed text only negative numbers such as -1 get here.
            out = v.get<int64_t>();
            return {};
          }
          if (v.is_number_float()) {
            double d = v.get<double>();
            // The range is tested before the cast, because converting a double outside it is
            // undefined. The upper bound is exclusive: 2^63 is a valid double but one more than
            // INT64_MAX. So 4.0 is taken as 4, while 1.5 truncates to 1, differs and is refused.
            if (d >= -0x1p63 && d < 0x1p63 && d == static_cast<double>(static_cast<int64_t>(d))) {
              out = static_cast<int64_t>(d);
              return {};
            }
          }
          return Fail(TypeError(v, name, "int"));
        }};
  };
  auto flag = [](bool& out, const char* name) {
    return Field{name, [&out, name](const json& v) -> Status {
                   if (!v.is_boolean()) return Fail(TypeError(v, name, "bool"));
                   out = v.get<bool>();
                   return {};
                 }};
  };
  auto list = [](std::vector<std::string>& out, const char* name) {
    return Field{name, [&out, name](const json& v) -> Status {
                   if (!v.is_array()) return Fail(TypeError(v, name, "[]string"));
                   // Items are gathered aside, so the member changes only once the whole array is
                   // valid. A null item becomes an empty string and keeps its place.
                   std::vector<std::string> items;
                   for (const json& item : v) {
                     if (item.is_null()) {
                       items.emplace_back();
                       continue;
                     }
                     if (!item.is_string()) return Fail(TypeError(item, name, "string"));
                     items.push_back(item.get<std::string>());
                   }
                   out = std::move(items);
                   return {};
                 }};
  };
  auto map = [](std::map<std::string, std::string>& out, const char* name) {
    return Field{name, [&out, name](const json& v) -> Status {
                   if (!v.is_object()) return Fail(TypeError(v, name, "map[string]string"));
                   for (const auto& [k, item] : v.items()) {
                     if (item.is_null()) {
                       // Indexing creates an empty value for a new name and leaves an existing one
                       // alone. Unlike a list, a map is added to: "Environment" and "environment"
                       // in one call are merged.
                       out[k];
                       continue;
                     }
                     if (!item.is_string()) return Fail(TypeError(item, name, "string"));
                     out[k] = item.get<std::string>();
                   }
                   return {};
                 }};
  };
  return {
      text(s.script, "script"),
      flag(s.script_inline, "script_inline"),
      text(s.partition, "partition"),
      text(s.queue, "queue"),
      text(s.scheduler_type, "scheduler_type"),
      whole(s.nodes, "nodes"),
      whole(s.ntasks_per_node, "ntasks_per_node"),
      whole(s.cpus_per_task, "cpus_per_task"),
      whole(s.gpus, "gpus"),
      text(s.gpu_type, "gpu_type"),
      text(s.memory, "memory"),
      whole(s.walltime_minutes, "walltime_minutes"),
      text(s.job_name, "job_name"),
      text(s.output_path, "output_path"),
      text(s.error_path, "error_path"),
      text(s.work_dir, "work_dir"),
      map(s.environment, "environment"),
      list(s.modules, "modules"),
      text(s.dependency, "dependency"),
      text(s.array, "array"),
      text(s.qos, "qos"),
      text(s.account, "account"),
      list(s.extra_args, "extra_args"),
      map(s.native_options, "native_options"),
  };
}

}  // namespace

Result<hpc::HPCJobSpec> DecodeHPCJobSpec(const json& arguments) {
  hpc::HPCJobSpec spec;
  // Anything but an object, null and arrays included, yields the default spec rather than an
  // error.
  if (!arguments.is_object()) return spec;
  std::vector<Field> fields = SpecFields(spec);
  for (const auto& [key, value] : arguments.items()) {
    const Field* match = nullptr;
    // An exact match is sought through the whole table before case is ignored, so "Job_Name" is
    // found only in the second pass.
    for (const Field& f : fields) {
      if (key == f.name) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (EqualFold(key, f.name)) {
          match = &f;
          break;
        }
      }
    }
    // This comes before the null check, so a misspelled key fails even when its value is null.
    if (match == nullptr) return Fail(fmt::format("json: unknown field {}", Quote(key)));
    if (value.is_null()) continue;
    KV_RETURN_IF_ERROR(match->set(value));
  }
  return spec;
}

// Defaults are filled in before the rewriting, so they go through the same path rules as values
// from the arguments.
void NormalizeHPCJobPaths(hpc::HPCJobSpec& spec, std::string_view scheduler_type,
                          const sandbox::ExecutionContext& call_ctx) {
  const std::string& workdir = call_ctx.workdir;
  if (workdir.empty()) return;
  if (spec.work_dir.empty()) spec.work_dir = workdir;
  const hpc::SchedulerProfile* profile = hpc::profiles::Find(scheduler_type);
  // An unknown scheduler, or one without a default output file, leaves the output path blank.
  if (profile != nullptr && !profile->default_output_file.empty() && spec.output_path.empty()) {
    spec.output_path = filepath::Join({workdir, std::string(profile->default_output_file)});
  }
  const std::string& home = call_ctx.home_dir;
  if (home.empty()) return;
  auto rel = filepath::Rel(home, workdir);
  // Rewriting needs a work directory strictly below the home. "." means they are the same, and
  // ".." or "../x" lies outside. Testing for "../" and not just two dots keeps a folder named
  // "..data" valid.
  if (!rel || *rel == "." || *rel == ".." || filepath::IsAbs(*rel) || rel->starts_with("../"))
    return;
  const std::string prefix = *rel;
  // With home /home/u and work directory /home/u/proj, "proj/run.sh" becomes /home/u/proj/run.sh,
  // while "run.sh" stays relative. The slash in the prefix test keeps "project/x" from matching.
  // Cleaning first lets "./proj/run.sh" match too.
  auto rewrite = [&](std::string& value) {
    if (value.empty() || filepath::IsAbs(value)) return;
    std::string cleaned = filepath::Clean(value);
    if (cleaned == prefix || cleaned.starts_with(prefix + "/"))
      value = filepath::Join({home, cleaned});
  };
  rewrite(spec.work_dir);
  rewrite(spec.output_path);
  rewrite(spec.error_path);
  // An inline script is text, not a path, and must not be touched.
  if (!spec.script_inline) rewrite(spec.script);
}

}  // namespace korvanth::worker::hpctools
