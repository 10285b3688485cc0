#include "worker/preflight/jobspec_json.h"

#include <fmt/format.h>

#include <map>
#include <string>

#include "util/json.h"

namespace korvanth::worker::preflight {
namespace {

Status ReadStringMap(const nlohmann::json& object, std::string_view key,
                     std::map<std::string, std::string>& out) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into field {} of type map[string]string",
                       v->type_name(), key));
  }
  std::map<std::string, std::string> m;
  for (const auto& [k, item] : v->items()) {
    if (item.is_null()) {
      m[k] = "";
      continue;
    }
    if (!item.is_string()) {
      return Fail(
          Errorf("json: cannot unmarshal {} into field {} of type string", item.type_name(), key));
    }
    m[k] = item.get<std::string>();
  }
  out = std::move(m);
  return {};
}

}  // namespace

Result<hpc::HPCJobSpec> DecodeHPCJobSpec(std::string_view text) {
  Result<nlohmann::json> doc = ParseJSON(text);
  if (!doc) return Fail(doc.error());
  hpc::HPCJobSpec spec;
  if (doc->is_null()) return spec;
  if (!doc->is_object()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into value of type HPCJobSpec", doc->type_name()));
  }
  const nlohmann::json& j = *doc;
  for (auto [key, field] : {std::pair{"script", &spec.script},
                            {"partition", &spec.partition},
                            {"queue", &spec.queue},
                            {"scheduler_type", &spec.scheduler_type},
                            {"gpu_type", &spec.gpu_type},
                            {"memory", &spec.memory},
                            {"job_name", &spec.job_name},
                            {"output_path", &spec.output_path},
                            {"error_path", &spec.error_path},
                            {"work_dir", &spec.work_dir},
                            {"dependency", &spec.dependency},
                            {"array", &spec.array},
                            {"qos", &spec.qos},
                            {"account", &spec.account}}) {
    KV_RETURN_IF_ERROR(ReadField(j, key, *field));
  }
  KV_RETURN_IF_ERROR(ReadField(j, "script_inline", spec.script_inline));
  for (auto [key, field] : {std::pair{"nodes", &spec.nodes},
                            {"ntasks_per_node", &spec.ntasks_per_node},
                            {"cpus_per_task", &spec.cpus_per_task},
                            {"gpus", &spec.gpus},
                            {"walltime_minutes", &spec.walltime_minutes}}) {
    KV_RETURN_IF_ERROR(ReadField(j, key, *field));
  }
  KV_RETURN_IF_ERROR(ReadField(j, "modules", spec.modules));
  KV_RETURN_IF_ERROR(ReadField(j, "extra_args", spec.extra_args));
  KV_RETURN_IF_ERROR(ReadStringMap(j, "environment", spec.environment));
  KV_RETURN_IF_ERROR(ReadStringMap(j, "native_options", spec.native_options));
  return spec;
}

}  // namespace korvanth::worker::preflight
