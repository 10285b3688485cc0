// The profiles of the schedulers this build knows, one row each in the
// table, and the lookups by type. The profiles are data only: what parses a
// scheduler's output stays with its driver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hpc/profile.h"

namespace korvanth::hpc {
class SchedulerBackend;
}  // namespace korvanth::hpc

namespace korvanth::hpc::profiles {

const SchedulerProfile& Slurm();
const SchedulerProfile& LSF();
const SchedulerProfile& PBS();
const SchedulerProfile& SGE();

// The profile of a scheduler type written exactly as its `type`, or null.
const SchedulerProfile* Find(std::string_view type);
// Find of a name a user wrote: blanks around it removed, ASCII letters
// lower-cased.
const SchedulerProfile* Parse(std::string_view text);
// The scheduler that runs when none is configured (Slurm); the only one that
// runs without a configuration entry of its own.
const SchedulerProfile& Default();
// The profile the backend's driver hands out; Default() without a backend or
// a driver.
const SchedulerProfile& Of(const SchedulerBackend* backend);
// The profile of a scheduler type written exactly as its `type`; Default()
// for any other.
const SchedulerProfile& FindOrDefault(std::string_view type);
// The text with the reviewer's words replaced by the profile's user_terms.
std::string InUserTerms(const SchedulerProfile& profile, std::string_view text);
// The profile's client_paths as this process finds them: a "$NAME" entry
// is the value of the variable NAME when that is an absolute path, and is
// left out otherwise.
std::vector<std::string> ClientPaths(const SchedulerProfile& profile);
// The names of the scheduler's programs: its read and write commands.
std::vector<std::string> ProgramNames(const SchedulerProfile& profile);

// The read-only forms of the batch-job reviewer's queries. PBS: qstat and
// tracejob with any arguments, pbsnodes with listing flags and one node at
// most, qmgr -c with a list or print of one object kind. SGE: qhost, qstat
// and qacct with any arguments, qconf with a show option (-s...).
bool ValidatePBSReviewerQuery(const std::string& name, const std::vector<std::string>& args);
bool ValidateReadOnlyPBSNodesArgs(const std::vector<std::string>& args);
bool ValidateReadOnlyQmgrArgs(const std::vector<std::string>& args);
bool ValidateSGEReviewerQuery(const std::string& name, const std::vector<std::string>& args);

}  // namespace korvanth::hpc::profiles
