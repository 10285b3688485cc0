// Content-type sniffing: the media type of a resource judged from its first
// bytes.
#pragma once

#include <string>
#include <string_view>

namespace korvanth::http {

}  // namespace korvanth::http
