// `project run`: runs or resumes a project's pipeline from the terminal.
#pragma once

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs `run` on the `project` group.
void AddProjectRunCommand(CLI::App& project_group);

}  // namespace korvanth::cmd
