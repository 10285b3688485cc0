// Pieces the driver's source files share; not part of the driver's interface.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/types.h"
#include "util/error.h"

namespace korvanth::hpc::lsf::internal {

// The pieces between line feeds, empty ones included.
std::vector<std::string_view> Lines(std::string_view text);
// ASCII letters upper-cased, every other byte kept.
std::string UpperASCII(std::string_view text);
// Not empty, first digit 1-9, the others 0-9.
bool IsPositiveDecimal(std::string_view text);
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles);

Error InvalidJobSpec(std::string message);
Error InvalidConfig(std::string message);

// The trimmed, checked native options; absent stays absent. Refused when
// they are present and not enabled.
Result<std::map<std::string, std::string>> NormalizeNativeOptions(
    const std::map<std::string, std::string>& options, bool enabled);

}  // namespace korvanth::hpc::lsf::internal
