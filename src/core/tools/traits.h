// What a tool is, said where the tool is defined: the plan guard, the run's
// program evidence and the progress report go by these and never by the
// tool's name, so a new tool cannot slip past the guard by being left out of
// some list. Every tool states all four (there is no default), a tool that
// only looks around with kReadOnly.
#pragma once

namespace korvanth::core::tools {

// Whether a call changes anything outside the conversation (files, jobs, the
// run's stages). A mutating tool runs only while its task is still bound to
// the plan revision it was prepared under.
enum class Effect { kReadOnly, kMutating };

// Whether a stage needs evidence of the tool's calls when its own contract
// does not say.
enum class Evidence {
  kNone,             // no requirement either way
  kProducesOutputs,  // required; a call that ends well is the stage's producer
  kRunsJobs,         // required: it hands work to the batch scheduler
  kHousekeeping,     // not required: it only reads
};

// The kind of program the evidence record names for a call.
enum class Program { kExecutable, kScript, kBatchJob, kExternalAPI };

// What the progress line of a call shows after the tool's name; without it,
// or when it comes out blank, the arguments as name=value.
enum class Progress {
  kArguments,
  kCommand,      // "command"; a failure adds the whole command
  kPath,         // "path"
  kScript,       // "script_name" and its "args"
  kStageResult,  // "status" and "message"
};

struct ToolTraits {
  // No default: the four together are part of a tool's definition.
  constexpr ToolTraits(Effect effect, Evidence evidence, Program program, Progress progress)
      : effect(effect), evidence(evidence), program(program), progress(progress) {}

  Effect effect;
  Evidence evidence;
  Program program;
  Progress progress;

  friend bool operator==(const ToolTraits&, const ToolTraits&) = default;
};

// A tool that only reads or looks and claims nothing more.
inline constexpr ToolTraits kReadOnly{Effect::kReadOnly, Evidence::kNone, Program::kExecutable,
                                      Progress::kArguments};

}  // namespace korvanth::core::tools
