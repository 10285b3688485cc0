#include "http/sniff.h"

namespace korvanth::http {}  // namespace korvanth::http
