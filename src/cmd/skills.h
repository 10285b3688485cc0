// The `skills` command group: list, delete and install the skills of the
// workspace's skills directory.
#pragma once

#include <ostream>
#include <string>

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs `skills` and its sub-commands on `root`.
void AddSkillsCommands(CLI::App& root);

// The handlers' work, writing to the given streams; each returns the exit
// status (0 or 1).
int RunSkillsList(const std::string& skills_dir, std::ostream& out, std::ostream& err);
int RunSkillsDelete(const std::string& skills_dir, const std::string& name, std::ostream& out,
                    std::ostream& err);
int RunSkillsInstall(const std::string& skills_dir, const std::string& url, const std::string& file,
                     const std::string& help, std::ostream& out, std::ostream& err);

}  // namespace korvanth::cmd
