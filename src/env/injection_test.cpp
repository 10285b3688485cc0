/*
 * Checks the variable-name test from both sides: one table of names it must report and one of
 * names it must let through. Each name is a separate non-fatal expectation that prints the name,
 * so a single run shows every name that is misjudged.
 */
#include "env/injection.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvanth::env {
namespace {

TEST(IsCodeInjectingVariable, LoaderShellAndInterpreterHooks) {
  // Two entries stand for families rather than fixed names: bash exports a function under
  // BASH_FUNC_, its name and %%, and Lua reads a versioned LUA_INIT.
  for (std::string_view name : {"LD_PRELOAD",
                                "LD_LIBRARY_PATH",
                                "LD_AUDIT",
                                "GCONV_PATH",
                                "GLIBC_TUNABLES",
                                "BASH_ENV",
                                "ENV",
                                "PROMPT_COMMAND",
                                "SHELLOPTS",
                                "BASHOPTS",
                                "PS4",
                                "IFS",
                                "BASH_FUNC_ls%%",
                                "PYTHONPATH",
                                "PYTHONSTARTUP",
                                "PERL5OPT",
                                "PERL5LIB",
                                "RUBYOPT",
                                "NODE_OPTIONS",
                                "JAVA_TOOL_OPTIONS",
                                "LUA_INIT",
                                "LUA_INIT_5_4",
                                "GIT_CONFIG_COUNT",
                                "MODULEPATH"}) {
    EXPECT_TRUE(IsCodeInjectingVariable(name)) << name;
  }
}

// What jobs set every day stays accepted, and so do names that only look
// alike: the programs read the exact names above.
TEST(IsCodeInjectingVariable, OrdinaryVariablesPass) {
  // The near misses catch loose matching: ld_preload a comparison that ignores case, XLD_PRELOAD
  // and MY_ENV a suffix match, PYTHONPATHS and ENVIRONMENT a prefix match.
  for (std::string_view name : {"PATH", "HOME", "LANG", "OMP_NUM_THREADS", "PYTHONUNBUFFERED",
                                "PYTHONHASHSEED", "CUDA_VISIBLE_DEVICES", "TMPDIR", "ld_preload",
                                "XLD_PRELOAD", "MY_ENV", "ENVIRONMENT", "PS5", "PYTHONPATHS", ""}) {
    EXPECT_FALSE(IsCodeInjectingVariable(name)) << name;
  }
}

}  // namespace
}  // namespace korvanth::env
