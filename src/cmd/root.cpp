#include "cmd/root.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "core/logger/logger.h"
#include "util/logger/logger.h"

namespace korvanth::cmd {
namespace {

struct RootFlags {
  std::string config;
  std::string workspace;
};

RootFlags& Flags() {
  static RootFlags flags;
  return flags;
}

void AddVersion(CLI::App& root) {
  CLI::App* version = root.add_subcommand("version", "Print build version");
  version->allow_extras();
  version->callback([] { std::cout << Version() << "\n" << std::flush; });
}

void OpenProcessLog() {
  if (auto path = util::logger::LogFilePath("korvanth")) {
    util::logger::InitWithFile(*path);
  } else {
    util::logger::Init();
  }
  core::logger::SetRoot(util::logger::CoreLogger());
}

}  // namespace

const std::string& Version() {
  static const std::string version = KV_VERSION;
  return version;
}

void BuildTree(CLI::App& root) {
  root.name("ruvazadozod");
  root.description(
      "Quorvel - An AI agent for scientific computing in your terminal.\n\n"
      "Reads text, writes text, fits into scripts and pipes. Runs where your data lives.");
  root.add_option("-c,--config", Flags().config, "config file path");
  root.add_option("-w,--workspace", Flags().workspace, "workspace directory");
  root.require_subcommand(1);
  AddVersion(root);
}

int Execute(int argc, char** argv) {
  OpenProcessLog();
  CLI::App root;
  BuildTree(root);
  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    // The parser's own report with the usage, then the bare text, as for
    // every error that reaches the top of the tree.
    std::cerr << "Error: " << e.what() << "\n" << root.help() << std::flush;
    std::cerr << e.what() << "\n" << std::flush;
    return 1;
  }
  util::logger::Sync();
  util::logger::Close();
  return 0;
}

}  // namespace korvanth::cmd
