#include <array>

#include "hpc/profiles/profiles.h"
#include "util/text.h"

namespace korvanth::hpc::profiles {
namespace {

// The default scheduler is the first row.
const std::array<const SchedulerProfile*, 4>& Rows() {
  static const std::array<const SchedulerProfile*, 4> kRows = {&Slurm(), &LSF(), &PBS(), &SGE()};
  return kRows;
}

}  // namespace

const SchedulerProfile* Find(std::string_view type) {
  for (const SchedulerProfile* p : Rows()) {
    if (p->type == type) return p;
  }
  return nullptr;
}

const SchedulerProfile* Parse(std::string_view text) { return Find(ToLower(TrimSpace(text))); }

const SchedulerProfile& Default() { return *Rows().front(); }

}  // namespace korvanth::hpc::profiles
