// Reading pipelines from disk.
//
// A pipelines directory holds one subdirectory per pipeline; a pipeline
// directory holds PIPELINE.md and stages/<stage directory>/STAGE.md, with
// optional pre_exec.sh, post_exec.sh and other *.sh scripts per stage.
// Stages run in ascending byte order of their directory names. Entries whose
// names begin with "." are skipped, and only entries listed as directories
// count (a symbolic link to a directory is not followed).
//
// A broken pipeline is reported on the standard error stream ("Warning:
// failed to scan pipeline <dir>: <cause>") and left out of the summaries. A
// stage that does not load makes its pipeline fail to load ("load stages:
// stage <dir>: <path of STAGE.md>: <cause>"): a pipeline is never run, shown
// or validated without one of its stages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/definition.h"
#include "util/error.h"

namespace korvanth::pipeline {

template <class F>
struct ParsedFile {
  F frontmatter{};
  std::string body{};
};

// PIPELINE.md and STAGE.md split into their front matter and body. Fails
// with "frontmatter not properly closed" or "parse frontmatter: <cause>".
Result<ParsedFile<Frontmatter>> ParsePipelineFile(std::string_view text);
Result<ParsedFile<StageFrontmatter>> ParseStageFile(std::string_view text);

// The load-time check of the stages' input bindings: each names an earlier
// stage and an output that is not reserved. Passing bindings are stored back
// with their producer and output trimmed.
Status ValidateStageInputBindings(const std::vector<std::shared_ptr<Stage>>& stages);

class Loader {
 public:
  // A loader over the pipelines directories, scanned in this order.
  explicit Loader(std::vector<std::string> paths);

  // Scans every directory in order into summaries (a pipeline's name,
  // version, description, front matter and directory; no SOP nor stages).
  // A later pipeline of the same name replaces an earlier one. A missing
  // directory is skipped; one that cannot be listed stops the scan with
  // "read pipelines directory: <cause>".
  Status Load();

  // The full load of one pipeline directory with its stages. Null with no
  // error when the directory has no PIPELINE.md. Leaves the summaries alone.
  Result<std::shared_ptr<Pipeline>> LoadPipeline(std::string_view dir) const;

  // The summaries by name, as Load left them.
  const std::map<std::string, std::shared_ptr<const Pipeline>>& pipelines() const {
    return pipelines_;
  }

 private:
  Status LoadFromDir(const std::string& dir);
  // The summary of one pipeline directory (null without PIPELINE.md); the
  // body goes to `body` when it is given.
  Result<std::shared_ptr<Pipeline>> ScanPipeline(const std::string& dir,
                                                 std::string* body = nullptr) const;
  Result<std::vector<std::shared_ptr<Stage>>> LoadStages(const std::string& pipeline_dir) const;
  Result<std::shared_ptr<Stage>> LoadStage(const std::string& stage_dir,
                                           const std::string& dir_name) const;

  std::vector<std::string> paths_;
  std::map<std::string, std::shared_ptr<const Pipeline>> pipelines_;
};

inline Loader NewLoader(std::vector<std::string> paths) { return Loader(std::move(paths)); }

}  // namespace korvanth::pipeline
