#include "cmd/root.h"

#include <cstdio>

namespace korvanth::cmd {

int Execute(int, char**) {
  std::puts(KV_VERSION);
  return 0;
}

}  // namespace korvanth::cmd
