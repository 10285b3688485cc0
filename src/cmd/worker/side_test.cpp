#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <string>

#include "cmd/root.h"
#include "cmd/worker/worker.h"
#include "cmd/worker_side.h"

namespace korvanth::cmd {
namespace {

std::string RootHelpOfSideTree(SideCommands side) {
  CLI::App root;
  BuildTree(root, side);
  return root.help();
}

// The executable answers the root's help with its placeholders; the module
// answers everything below `worker`. Both must show the same root.
TEST(WorkerSideTreeTest, PlaceholdersGiveTheRootHelpOfTheRealCommands) {
  const std::string front = RootHelpOfSideTree(AddWorkerSidePlaceholders);
  const std::string module = RootHelpOfSideTree(AddWorkerSideCommands);
  EXPECT_EQ(front, module);
  EXPECT_NE(front.find("worker"), std::string::npos) << front;
  EXPECT_NE(front.find("Manage the worker agent"), std::string::npos) << front;
}

}  // namespace
}  // namespace korvanth::cmd
