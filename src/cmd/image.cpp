#include "cmd/image.h"

namespace korvanth::cmd {}  // namespace korvanth::cmd
