// libFuzzer target for the shell parser, printer and command extraction.
// Every input must either be refused or parse to a tree that prints as text
// that parses to the same tree and prints the same again; the simple
// commands and their unwrapping are computed for every accepted input.
//
// Built with -DKV_FUZZ=ON and clang (see CMakeLists.txt).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shellcmd/commands.h"
#include "shellcmd/parser.h"
#include "shellcmd/printer.h"
#include "shellcmd/unwrap.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "%s\ninput: [%.*s]\n%s\n", what, static_cast<int>(input.size()),
               input.data(), detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvanth::shellcmd;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The wrapper rules over the input split as env -S would split it.
  if (auto words = SplitWrapperWords(text)) {
    UnwrapResult u = UnwrapCommandInvocationDetailed(*words);
    if (u.unsupported && u.reason.empty()) Die("unsupported without a reason", text, "");
    (void)UnwrapCommandInvocation(*words);
  }
  auto tree = Parse(text);
  auto commands = ParseCommands(text);
  if (!tree) {
    if (commands && !IsBlankText(text)) Die("ParseCommands accepted what Parse refused", text, "");
    return 0;
  }
  if (!commands) Die("ParseCommands refused what Parse accepted", text, commands.error().message());
  std::string printed = Print(*tree);
  auto again = Parse(printed);
  if (!again) Die("printed text does not parse", text, printed + "\n" + again.error().message());
  std::string dump = DumpTree(*tree);
  if (DumpTree(*again) != dump) Die("printed text parses to another tree", text, printed);
  if (Print(*again) != printed) Die("printing is not stable", text, printed);
  for (const Command& c : *commands) {
    if (c.name.empty() || c.args.empty() || c.args[0] != c.name) Die("bad command", text, c.text);
    UnwrapResult u = UnwrapCommandInvocationDetailed(c.args);
    if (u.unsupported && u.reason.empty()) Die("unsupported without a reason", text, c.text);
    (void)c.MatchPattern(c.text);
    (void)IsShellInterpreter(c.name);
  }
  return 0;
}
