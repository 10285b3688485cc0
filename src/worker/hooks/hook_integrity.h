// Turning a platform task's PipelineDefinition into the pipeline engine's
// Pipeline, with every stage hook script written to disk as an immutable
// file whose content is checked against its content digest before and after
// it takes its final name.
//
// Hook files live at <run work directory>/.korvanth/hooks/<stem>.sh (mode
// 0400, directory 0700), where the stem depends only on the stage key and
// the hook type, so every attempt of a run writes a stage's hook to the same
// path. A file is first written under "<final>.tmp-<uuid>", verified,
// renamed over the final path and verified again; the temporary name never
// outlives the call. With a work-directory dispatcher (the task's executor
// process) every file operation goes through it, as the platform user;
// without one the worker writes the files itself. A blank run work directory
// sends each hook to a fresh file in $TMPDIR (or /tmp), never removed.
//
// Errors come back with the texts the task runner reports after
// "materialize pipeline hooks: ". A digest mismatch reads
// "hook_content_mismatch: got <computed> want <expected>". Nothing keeps
// state; the functions run on the task's thread before the reconciler.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "pipeline/definition.h"
#include "sandbox/executor.h"
#include "util/context.h"
#include "util/error.h"

namespace worker::v1 {
class PipelineDefinition;
}  // namespace worker::v1

namespace korvanth::worker::hooks {

// The kind of a hook path that names a link, a directory or anything else
// that is not a plain regular file.
inline constexpr ErrorKind kErrHookNotRegular{"hook is not a regular non-symlink file"};

// The translated pipeline: name, description and SOP from the definition,
// the stages sorted stably by sort_order, each with ID = stage key, Name =
// DirName = trimmed name (the key when blank), description, SOP, sort order,
// output mapping, and a verified ShellHook for every non-empty pre- and
// post-exec script (white space counts). Every hook carries
// `approved_digest` as its manifest digest when that is not empty, else the
// hook-manifest digest of the definition and `definition_digest`. The first
// error ends the translation unchanged; files already written stay.
// `dispatcher` may be null. The signature is that of the task runner's
// `materialize_pipeline` step.
Result<std::shared_ptr<pipeline::Pipeline>> TranslatePipelineWithIntegrity(
    const Context& ctx, const ::worker::v1::PipelineDefinition& definition,
    std::string_view run_workdir, sandbox::WorkdirDispatcher* dispatcher,
    std::string_view definition_digest, std::string_view approved_digest);

// Writes, verifies and activates one hook file; returns its final path.
// Failures: "create hooks dir[ via executor]: %w", "write script: %w" /
// "write hook script via executor: %w", "activate hook script[ via
// executor]: %w", the fallback file's texts, and those of
// VerifyMaterializedHook.
Result<std::string> WriteVerifiedHookScript(const Context& ctx, std::string_view run_workdir,
                                            std::string_view stage_key, std::string_view hook_type,
                                            std::string_view script,
                                            std::string_view expected_digest,
                                            sandbox::WorkdirDispatcher* dispatcher);

// The lower-case hex of the first 16 bytes of SHA-256(stage key, NUL, hook
// type): 32 characters, independent of the script.
std::string HookFileStem(std::string_view stage_key, std::string_view hook_type);

// Creates `path` exclusively (an existing file or link there fails) with
// mode 0400 and exactly the script's bytes. A file left half-written is
// removed. Errors are the system's, naming the path.
Result<std::string> WriteHookScriptAt(const std::string& path, std::string_view script);

// The fallback file "<stem>-<hook type>-<random decimal>.sh" in $TMPDIR (or
// /tmp when unset or empty): created with mode 0600, filled, made 0400.
// Fails with "create temp script: %w", "write script: %w" or "chmod script:
// %w"; after a failed write or mode change the file is removed.
Result<std::string> WriteHookScriptOSTemp(std::string_view stem, std::string_view hook_type,
                                          std::string_view script);

// Reads the file back (through the dispatcher when given, else locally
// without following a final link) and returns `path` when
// HookContentDigest(stage key, hook type, bytes) equals `expected_digest`.
// Fails with "read materialized hook: %w" or "hook_content_mismatch: got %s
// want %s".
Result<std::string> VerifyMaterializedHook(const Context& ctx, const std::string& path,
                                           std::string_view stage_key, std::string_view hook_type,
                                           std::string_view expected_digest,
                                           sandbox::WorkdirDispatcher* dispatcher);

// The bytes of the file at `path`, read through one descriptor opened
// without following a final link and without blocking on a FIFO. A file that
// is not regular, or whose device and inode differ from `expected` when that
// is given, fails with kErrHookNotRegular; system errors name the path.
Result<std::string> ReadHookFileNoFollow(const std::string& path,
                                         const struct stat* expected = nullptr);

}  // namespace korvanth::worker::hooks
