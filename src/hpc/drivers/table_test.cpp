#include "hpc/drivers/table.h"

#include <gtest/gtest.h>

#include <string>

#include "hpc/profiles/profiles.h"

namespace korvanth::hpc::drivers {
namespace {

// Every known scheduler has a driver that reports the same type and hands
// out the profile the profile table has.
TEST(DriverTable, OneDriverPerProfile) {
  for (const char* type : {"slurm", "lsf", "pbs", "sge"}) {
    std::shared_ptr<const SchedulerDriver> d = Shared(type);
    ASSERT_NE(d, nullptr) << type;
    EXPECT_EQ(d->Type(), type);
    EXPECT_EQ(&d->Profile(), profiles::Find(type)) << type;
    EXPECT_EQ(Shared(type), d) << "one value per type";
  }
  for (const char* type : {"", "SLURM", " lsf", "cray"}) EXPECT_EQ(Shared(type), nullptr) << type;
}

}  // namespace
}  // namespace korvanth::hpc::drivers
