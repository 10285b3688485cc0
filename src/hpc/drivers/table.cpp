/*
 * Finds a driver by comparing the type with each profile's, case included, in an array built on
 * the first call; concurrent first calls still build it once.
 */
#include "hpc/drivers/table.h"

#include <array>
#include <utility>

#include "hpc/lsf/driver.h"
#include "hpc/pbs/driver.h"
#include "hpc/sge/driver.h"
#include "hpc/slurm/driver.h"

namespace korvanth::hpc::drivers {

std::shared_ptr<const SchedulerDriver> Shared(std::string_view type) {
  static const std::array<std::shared_ptr<const SchedulerDriver>, 4> kRows = {
      slurm::New(), lsf::New(), pbs::New(), sge::New()};
  for (const auto& driver : kRows) {
    if (driver->Profile().type == type) return driver;
  }
  return nullptr;
}

}  // namespace korvanth::hpc::drivers
