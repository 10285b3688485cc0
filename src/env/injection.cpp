#include "env/injection.h"

#include <algorithm>
#include <array>

namespace korvanth::env {

namespace {

// Whole families: every name with the prefix is read by the same program.
constexpr std::array<std::string_view, 7> kPrefixes = {
    "LD_",          // the dynamic loader (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, ...)
    "DYLD_",        // the same loader on other systems
    "BASH_FUNC_",   // functions a shell imports from its environment
    "GIT_CONFIG_",  // configuration injected into every git (core.sshCommand, hooks)
    "LUA_INIT",     // code run by every Lua interpreter (LUA_INIT_5_4 too)
    "LUA_PATH",     // Lua module paths
    "LUA_CPATH",    // Lua native module paths
};

// Sorted (std::ranges::binary_search below).
constexpr std::array<std::string_view, 73> kNames = {
    "BASHOPTS",               // shell options, extdebug and the like
    "BASH_ENV",               // sourced by every non-interactive bash
    "BASH_LOADABLES_PATH",    // builtins loaded by "enable -f"
    "BASH_XTRACEFD",          // where trace output goes
    "CDPATH",                 // "cd dir" lands elsewhere
    "CLASSPATH",              // Java classes
    "CUDA_INJECTION32_PATH",  // a library every CUDA program loads
    "CUDA_INJECTION64_PATH",  //
    "ENV",                    // sourced by sh, dash, ksh and bash in POSIX mode
    "EXECIGNORE",             // which programs the shell finds
    "FPATH",                  // autoloaded shell functions
    "GCONV_PATH",             // character-set modules glibc loads
    "GETCONF_DIR",            //
    "GIT_ASKPASS",            // programs git runs
    "GIT_EXEC_PATH",          //
    "GIT_EXTERNAL_DIFF",      //
    "GIT_PROXY_COMMAND",      //
    "GIT_SSH",                //
    "GIT_SSH_COMMAND",        //
    "GIT_TEMPLATE_DIR",       // hooks copied into new repositories
    "GLIBC_TUNABLES",         // the loader's tunables
    "IFS",                    // how the shell splits every command
    "JAVA_TOOL_OPTIONS",      // options (agents) of every JVM
    "JDK_JAVA_OPTIONS",       //
    "JULIA_DEPOT_PATH",       // Julia packages and start-up files
    "JULIA_LOAD_PATH",        //
    "LESSCLOSE",              // commands less runs
    "LESSOPEN",               //
    "LOCPATH",                // locale files glibc parses
    "MODULEPATH",             // modulefiles (code) "module load" runs
    "NLSPATH",                // message catalogues
    "NODE_OPTIONS",           // options (--require) of every node
    "NODE_PATH",              // node modules
    "NODE_REPL_EXTERNAL_MODULE",
    "NVTX_INJECTION32_PATH",  // a library every NVTX program loads
    "NVTX_INJECTION64_PATH",  //
    "OMP_TOOL_LIBRARIES",     // libraries every OpenMP runtime loads
    "OPENSSL_CONF",           // engines and providers OpenSSL loads
    "OPENSSL_ENGINES",        //
    "OPENSSL_MODULES",        //
    "PERL5DB",                // code run by perl -d
    "PERL5LIB",               // perl modules
    "PERL5OPT",               // options (-M) of every perl
    "PERLLIB",                //
    "PHPRC",                  // php.ini (auto_prepend_file)
    "PHP_INI_SCAN_DIR",       //
    "PROMPT_COMMAND",         // run before every prompt
    "PS0",                    // prompts expand commands
    "PS1",                    //
    "PS2",                    //
    "PS3",                    //
    "PS4",                    // expanded for every traced command
    "PYTHONBREAKPOINT",       // a callable imported by breakpoint()
    "PYTHONEXECUTABLE",       //
    "PYTHONHOME",             // the standard library python loads
    "PYTHONINSPECT",          // an interactive prompt after the script
    "PYTHONPATH",             // python modules
    "PYTHONPLATLIBDIR",       //
    "PYTHONPYCACHEPREFIX",    // compiled modules python loads
    "PYTHONSTARTUP",          // run by every interactive python
    "PYTHONUSERBASE",         // the user's site packages
    "PYTHONWARNINGS",         // warning categories are imported by name
    "RUBYLIB",                // ruby libraries
    "RUBYOPT",                // options (-r) of every ruby
    "RUBYSHELL",              //
    "R_ENVIRON",              // R start-up files and libraries
    "R_ENVIRON_USER",         //
    "R_LIBS",                 //
    "R_LIBS_USER",            //
    "R_PROFILE",              //
    "R_PROFILE_USER",         //
    "SHELLOPTS",              // shell options (xtrace with PS4, ...)
    "TCLLIBPATH",             // Tcl packages
};

static_assert(std::ranges::is_sorted(kNames));

}  // namespace

bool IsCodeInjectingVariable(std::string_view name) {
  if (std::ranges::binary_search(kNames, name)) return true;
  return std::ranges::any_of(kPrefixes,
                             [name](std::string_view prefix) { return name.starts_with(prefix); });
}

}  // namespace korvanth::env
