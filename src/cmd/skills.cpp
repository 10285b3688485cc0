/*
 * Connects the `skills` commands to the skill loader, the registry and the installer, and turns
 * their outcomes into printed text and an exit status. The command lambdas look up the skills
 * directory when they run and hand it, with std::cout and std::cerr, to a Run function, whose
 * number then goes through Finish. The Run functions take directory and streams as arguments, so
 * they also work on another directory. The install flags sit in one static object, which option
 * parsing fills before the install handler reads it.
 */
#include "cmd/skills.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "cmd/root.h"
#include "cmd/skills_install.h"
#include "skills/registry.h"
#include "util/context.h"
#include "workspace/workspace.h"

namespace korvanth::cmd {
namespace {

// Listing and deleting look at one directory under the local-CLI scope, the same scope the
// installer uses when it loads a new skill.
std::shared_ptr<skills::Loader> NewCLILoader(const std::string& skills_dir) {
  return skills::NewLoaderWithOptions({skills_dir},
                                      {.runtime_scope = std::string(skills::kScopeLocalCLI)});
}

// Called from inside the handlers, so the configuration is read when a command runs and not while
// the commands are being registered.
std::string SkillsDir() {
  const config::Config& cfg = ProcessConfig();
  return workspace::NewWorkspace(cfg.WorkspacePath(), cfg.MemoryPath()).SkillsPath();
}

Status Finish(int status) { return ExitWith(status); }

struct InstallFlags {
  std::string url;
  std::string file;
};

// CLI11 keeps references to the strings bound in AddSkillsCommands and writes them while parsing,
// after that function has returned. The static gives them a long enough life.
InstallFlags& InstallOptions() {
  static InstallFlags flags;
  return flags;
}

}  // namespace

int RunSkillsList(const std::string& skills_dir, std::ostream& out, std::ostream& err) {
  auto loader = NewCLILoader(skills_dir);
  if (auto st = loader->Load(); !st) {
    err << "failed to load skills: " << st.error().message() << "\n";
    return 1;
  }
  auto list = loader->List();
  // An empty directory is not a failure: the hint goes to `out` and the status stays 0.
  if (list.empty()) {
    out << "No skills installed\n"
        << "\nUse follow command to install a skill\n"
        << "\n  ruvazadozod skills install --url <url>\n"
        << "\n  ruvazadozod skills install --file <path>\n";
    return 0;
  }
  out << "Installed skills:\n";
  for (const auto& s : list) out << "  " << s->name << "\n    " << s->description << "\n";
  return 0;
}

int RunSkillsDelete(const std::string& skills_dir, const std::string& name, std::ostream& out,
                    std::ostream& err) {
  auto loader = NewCLILoader(skills_dir);
  if (auto st = loader->Load(); !st) {
    err << "failed to load skills: " << st.error().message() << "\n";
    return 1;
  }
  // Asking the loader first gives an unknown name its own message and status 1, before a registry
  // is made.
  if (!loader->Get(name)) {
    out << "Skill not found: " << name << "\n";
    return 1;
  }
  skills::Registry registry(loader);
  if (auto st = registry.Delete(name); !st) {
    err << "failed to delete skill: " << st.error().message() << "\n";
    return 1;
  }
  out << "Deleted skill: " << name << "\n";
  return 0;
}

int RunSkillsInstall(const std::string& skills_dir, const std::string& url, const std::string& file,
                     const std::string& help, std::ostream& out, std::ostream& err) {
  // Tested before the directory is created, so a call with neither flag leaves the disk as it was.
  if (url.empty() && file.empty()) {
    err << "Error: must specify either --url or --file\n" << help;
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(skills_dir, ec);
  if (ec) {
    err << "failed to create skills directory: "
        << PathError("mkdir", skills_dir, ec.value()).message() << "\n";
    return 1;
  }
  // `--url` wins when both flags are given, and the file is then ignored.
  Status st = !url.empty() ? InstallSkillFromURL(skills_dir, url, out)
                           : InstallSkillFromFile(skills_dir, file, out);
  if (!st) {
    err << "failed to install skill: " << st.error().message() << "\n";
    // Only a terminal signal cancels the download (its deadline is another
    // kind of error).
    return st.error().Is(kCanceled) ? kInterruptedStatus : 1;
  }
  return 0;
}

void AddSkillsCommands(CLI::App& root) {
  CLI::App* group = AddCommand(root, {.name = "skills",
                                      .use = "skills",
                                      .short_desc = "Manage skills",
                                      .long_desc = "Manage skills for the Quorvel AI assistant."});
  // Another top-level command was chosen: this one needs only its line in
  // the root's help.
  if (!BuildsBranch(*group)) return;
  AddCommand(*group,
             {.name = "list",
              .use = "list",
              .short_desc = "List installed skills",
              .long_desc = "List all installed skills with their descriptions.",
              .args = ArgRule::kAny},
             [](const std::vector<std::string>&) {
               return Finish(RunSkillsList(SkillsDir(), std::cout, std::cerr));
             });
  AddCommand(*group,
             {.name = "delete",
              .use = "delete <name>",
              .short_desc = "Delete a skill",
              .long_desc = "Delete an installed skill by name.",
              .args = ArgRule::kExactly1},
             [](const std::vector<std::string>& args) {
               // Indexing args[0] relies on the kExactly1 rule above.
               return Finish(RunSkillsDelete(SkillsDir(), args[0], std::cout, std::cerr));
             });
  // Clears values a previous registration in the same process may have left in the static.
  InstallOptions() = InstallFlags{};
  // The handler prints the command's own help when neither flag is given.
  auto self = std::make_shared<CLI::App*>(nullptr);
  // The handler has to be passed in before AddCommand returns the command it needs for its help
  // text. It therefore captures a shared cell that holds null until the assignment below fills it.
  CLI::App* install = AddCommand(
      *group,
      {.name = "install",
       .use = "install",
       .short_desc = "Install a skill",
       .long_desc = "Install a skill from a URL or local file (zip or tar.gz format).",
       .args = ArgRule::kAny},
      [self](const std::vector<std::string>&) {
        std::string help = *self != nullptr ? (*self)->help() : std::string();
        return Finish(RunSkillsInstall(SkillsDir(), InstallOptions().url, InstallOptions().file,
                                       help, std::cout, std::cerr));
      });
  *self = install;
  install->add_option("--url", InstallOptions().url, "URL to download skill archive from");
  install->add_option("--file", InstallOptions().file, "Local path to skill archive file");
}

}  // namespace korvanth::cmd
