// Publishing a whole file without flushing it: the temporary file and the
// rename of atomicfile.h, without the two syncs.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "util/error.h"

namespace korvanth::internal::atomicfile {

// atomicfile::Write without its two flushes: readers, and whatever a killed
// process leaves, still see the old or the new file whole, but a machine
// that goes down may leave the old file, the new one or an empty one under
// the name. For a file that costs less to lose than to sync on a hot path.
// The errors of Write but the two "sync atomic ..." ones.
korvanth::Status WriteUnsynced(std::string_view path, std::string_view data, mode_t mode);

}  // namespace korvanth::internal::atomicfile
