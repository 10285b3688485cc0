/*
 * Supplies the refusal error and the fixed path lists behind what a run hides. The error and the
 * lists are function-local statics, built once on first use and returned by reference, so all
 * threads share one constant copy. DeniedExecutables copies the executable lists that the
 * configuration turns on into a new vector.
 */
#include "sandbox/types.h"

namespace korvanth::sandbox {

const Error& ErrPermissionDenied() {
  static const Error kErr(kErrPermissionDenied);
  return kErr;
}

bool IsDenied(const Error& err) { return err.Is(kErrPermissionDenied); }
// Null means no error, hence no refusal; the test must come before the dereference.
bool IsDenied(const Error* err) { return err != nullptr && IsDenied(*err); }

const std::vector<std::string>& DeniedExecutablePaths() {
  // Slurm's, LSF's, PBS's and SGE's rule, fixed whatever is configured: the
  // sandbox sits below the scheduler drivers and masks these same paths on
  // every host.
  static const std::vector<std::string> kPaths = {
      "/usr/bin/sbatch",        "/usr/bin/scancel",      "/usr/bin/squeue",
      "/usr/bin/sacct",         "/usr/bin/srun",         "/usr/local/bin/sbatch",
      "/usr/local/bin/scancel", "/usr/local/bin/squeue", "/usr/local/bin/sacct",
      "/usr/local/bin/srun",    "/usr/bin/bsub",         "/usr/bin/bkill",
      "/usr/bin/qsub",          "/usr/bin/qdel",         "/usr/bin/qalter",
      "/usr/bin/qhold",         "/usr/bin/qrls",         "/usr/local/bin/bsub",
      "/usr/local/bin/bkill",   "/usr/local/bin/qsub",   "/usr/local/bin/qdel",
      "/usr/local/bin/qalter",  "/usr/local/bin/qhold",  "/usr/local/bin/qrls"};
  return kPaths;
}

const std::vector<std::string>& PrivilegeEscalationExecutablePaths() {
  // Both su paths are needed: where /bin is not a link to /usr/bin they are separate files.
  static const std::vector<std::string> kPaths = {"/usr/bin/sudo",   "/usr/bin/su",
                                                  "/bin/su",         "/usr/local/bin/sudo",
                                                  "/usr/bin/pkexec", "/usr/local/bin/pkexec"};
  return kPaths;
}

// Both switches on give 24 + 6 = 30 paths, both off an empty list.
std::vector<std::string> DeniedExecutables(const Config& config) {
  std::vector<std::string> out;
  if (config.sandbox.deny_schedulers) {
    // The two calls yield a matching iterator pair only because each returns the same static
    // vector; returned by value, they would belong to different vectors.
    out.insert(out.end(), DeniedExecutablePaths().begin(), DeniedExecutablePaths().end());
  }
  if (config.sandbox.deny_privilege_escalation) {
    const auto& esc = PrivilegeEscalationExecutablePaths();
    out.insert(out.end(), esc.begin(), esc.end());
  }
  return out;
}

// Takes no configuration, so the caller has to check deny_schedulers itself.
const std::vector<std::string>& SchedulerConfigDirs() {
  static const std::vector<std::string> kDirs = {"/etc/slurm", "/etc/slurm-llnl"};
  return kDirs;
}

}  // namespace korvanth::sandbox
