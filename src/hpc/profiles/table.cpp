/*
 * Finds scheduler profiles and derives values from them. Lookups go through one fixed array of
 * pointers to the profiles' statics, where Find compares types exactly and the other lookups add
 * clean-up of the text or a fallback to the first row. The remaining functions work on whichever
 * profile they are given.
 */
#include <array>
#include <cstdlib>

#include "hpc/backend.h"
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

const SchedulerProfile& Of(const SchedulerBackend* backend) {
  return backend != nullptr && backend->Driver() ? backend->Driver()->Profile() : Default();
}

const SchedulerProfile& FindOrDefault(std::string_view type) {
  const SchedulerProfile* p = Find(type);
  return p != nullptr ? *p : Default();
}

std::vector<std::string> ClientPaths(const SchedulerProfile& profile) {
  std::vector<std::string> out;
  for (std::string_view path : profile.client_paths) {
    // With SGE_ROOT set to /srv/sge, "$SGE_ROOT" yields /srv/sge; unset, empty or relative values
    // add nothing. Order is kept and duplicates stay.
    if (!path.starts_with('$')) {
      out.emplace_back(path);
    } else if (const char* value = std::getenv(std::string(path.substr(1)).c_str());
               value != nullptr && value[0] == '/') {
      out.emplace_back(value);
    }
  }
  return out;
}

std::vector<std::string> ProgramNames(const SchedulerProfile& profile) {
  std::vector<std::string> out(profile.read_commands.begin(), profile.read_commands.end());
  out.insert(out.end(), profile.write_commands.begin(), profile.write_commands.end());
  return out;
}

std::string InUserTerms(const SchedulerProfile& profile, std::string_view text) {
  if (profile.user_terms.empty()) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const TermPair& p : profile.user_terms) {
      // A pair's from must not be empty, as it would match without moving i. Word boundaries play
      // no part: "partitions" becomes "queues" under SGE. Replaced text is not scanned again.
      if (text.substr(i).starts_with(p.from)) {
        out += p.to;
        i += p.from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace korvanth::hpc::profiles
