// Pieces the driver's source files share; not part of the driver's interface.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/drivertext.h"
#include "hpc/types.h"
#include "util/error.h"

namespace korvanth::hpc::lsf::internal {

// The pieces between line feeds, empty ones included.
inline std::vector<std::string_view> Lines(std::string_view text) { return SplitLines(text); }
using hpc::ContainsAny;
using hpc::InvalidJobSpec;
using hpc::IsPositiveDecimal;
using hpc::UpperASCII;

Error InvalidConfig(std::string message);

// The trimmed, checked native options; absent stays absent. Refused when
// they are present and not enabled.
Result<std::map<std::string, std::string>> NormalizeNativeOptions(
    const std::map<std::string, std::string>& options, bool enabled);

}  // namespace korvanth::hpc::lsf::internal
