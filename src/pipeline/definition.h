// The in-memory form of a pipeline: the records the loader fills from
// PIPELINE.md and stages/*/STAGE.md, and that the worker fills from the
// platform's definition. Everything that runs a pipeline reads these.
//
// Records are plain values. A loaded pipeline is not changed after loading;
// readers on several threads may share it without a lock.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanth::pipeline {

// Logical output names beginning with this belong to outputs the worker adds
// itself; stage inputs and output mappings may not name them.
inline constexpr std::string_view kReservedOutputPrefix = "_quorvel_";

// True when `name` begins with kReservedOutputPrefix.
bool IsReservedOutputName(std::string_view name);

// One declared run parameter of PIPELINE.md. A parameter written as null has
// no declaration at all (see Frontmatter::parameters).
struct Param {
  std::string type{};     // as written; blank means "string"
  bool required = false;  // a value must come from the run when there is no default
  std::optional<nlohmann::json> default_value{};  // absent or null: no default
  std::string description{};
};

// The front matter of PIPELINE.md.
struct Frontmatter {
  std::string name{};
  std::string version{};
  std::string description{};
  std::vector<std::string> tags{};
  // By name; a null declaration is a present key with no Param.
  std::map<std::string, std::optional<Param>> parameters{};
  // Every other key, decoded as a plain value and not interpreted.
  std::map<std::string, nlohmann::json> metadata{};
};

// One declared upstream input of a stage: the producer's stage key and the
// logical output name in the producer's output manifest.
struct StageInputBinding {
  std::string stage{};
  std::string output{};
};

// The front matter of STAGE.md.
struct StageFrontmatter {
  std::string name{};
  std::string description{};
  std::map<std::string, StageInputBinding> inputs{};  // by input alias
};

// A shell script run before or after a stage's agent.
struct ShellHook {
  std::string script_path{};  // pre_exec.sh or post_exec.sh in the stage directory
  std::string content{};      // the whole script, read at load time
  bool immutable = false;     // delivered by the platform and checked against digests
  std::string content_digest{};
  std::string manifest_digest{};
  std::string hook_type{};  // "pre_exec" or "post_exec" for platform hooks, else empty
};

struct Stage {
  std::string id{};        // equals name when loaded from disk
  std::string name{};      // front-matter name, else the directory name
  std::string dir_name{};  // the stage directory's name
  std::string description{};
  std::string output_mapping{};  // JSON text of the declared outputs; empty from disk
  std::shared_ptr<StageFrontmatter> frontmatter{};  // absent in stages built by the worker
  std::string sop{};
  int sort_order = 0;  // given by the platform; 0 from disk
  std::shared_ptr<ShellHook> pre_exec{};
  std::shared_ptr<ShellHook> post_exec{};
  std::vector<std::string> scripts{};  // other *.sh file names, ascending
  std::string base_path{};             // the stage directory
};

struct Pipeline {
  std::string name{};
  std::string version{};
  std::string description{};
  std::shared_ptr<Frontmatter> frontmatter{};    // absent in pipelines built by the worker
  std::string sop{};                             // empty in a scan summary
  std::vector<std::shared_ptr<Stage>> stages{};  // execution order; empty in a summary
  std::string base_path{};                       // the pipeline directory
};

// The key of a stage in every stage-keyed map (run record, input bindings,
// inputs manifest, output contract): its ID, else its name.
std::string StageKey(const Stage& stage);

// The stage of `pipeline` whose key is `key`, or null.
const Stage* FindStageByKey(const Pipeline& pipeline, std::string_view key);

}  // namespace korvanth::pipeline
