// The POSIX process guardian and its keeper: both ways of finding descendants, and a tree
// that is still forking while it is being stopped or swept.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/tree_guardian.h"
#include "platform/process.h"
#include "support/process_fixtures.h"
#include "support/temp_dir.h"

namespace nestora {
namespace {

using namespace supervisor_test;
using platform::OutputEvent;

// Running processes whose command line contains `marker`.
std::vector<pid_t> running_with_marker(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Empty for a process that ended between the listing and the read.
    const std::string cmdline = support::read_file(entry.path() / "cmdline");
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (cmdline.find(marker) != std::string::npos && running(pid)) out.push_back(pid);
  }
  return out;
}

class GuardianWalk : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::posix::use_process_table_scan(GetParam()); }
  void TearDown() override { platform::posix::use_process_table_scan(false); }
};

TEST_P(GuardianWalk, StopsAFixedTree) {
  auto tree = spawn_tree();
  ASSERT_TRUE(tree.has_value());
  const auto& pids = tree->pids;
  ASSERT_EQ(alive(pids).size(), 4u);

  auto stop = tree->sidecar.child->stop_tree();
  EXPECT_EQ(stop.outcome, platform::TreeStop::Outcome::Succeeded) << stop.detail;
  EXPECT_EQ(alive(pids), std::vector<pid_t>{});
}

TEST_P(GuardianWalk, StopsATreeThatIsStillForking) {
  const std::string marker = "nestora-churn-" + std::to_string(std::random_device{}());
  platform::SidecarCommand cmd;
  cmd.program = helper("tree_child");
  cmd.args = {"churn", marker};
  auto s = platform::spawn_sidecar(cmd);
  ASSERT_TRUE(s.ok()) << s.error_text();
  auto first = s->events->next();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->data, "ready");
  ASSERT_FALSE(running_with_marker(marker).empty());

  auto stop = s->child->stop_tree();
  EXPECT_EQ(stop.outcome, platform::TreeStop::Outcome::Succeeded) << stop.detail;
  EXPECT_EQ(running_with_marker(marker), std::vector<pid_t>{});
}

// Killed outright, the guardian leaves the tree to its keeper, which ends all of it, members
// still forking and in sessions of their own included, and says how many it swept.
TEST_P(GuardianWalk, KeeperSweepsTheTreeOfAKilledGuardian) {
  const std::string marker = "nestora-churn-" + std::to_string(std::random_device{}());
  platform::SidecarCommand cmd;
  cmd.program = helper("tree_child");
  cmd.args = {"churn", marker};
  auto s = platform::spawn_sidecar(cmd);
  ASSERT_TRUE(s.ok()) << s.error_text();
  auto first = s->events->next();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->data, "ready");
  auto guardian = parent_of(static_cast<pid_t>(s->child->pid()));
  ASSERT_TRUE(guardian.has_value());
  ASSERT_NE(*guardian, ::getpid());

  ::kill(*guardian, SIGKILL);
  std::vector<OutputEvent> swept;
  std::optional<OutputEvent> terminated;
  while (auto ev = s->events->next()) {
    if (ev->kind == OutputEvent::Kind::Swept) swept.push_back(*ev);
    if (ev->kind == OutputEvent::Kind::Terminated) terminated = ev;
  }
  EXPECT_EQ(running_with_marker(marker), std::vector<pid_t>{});
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].data, "signal: 9");
  EXPECT_GE(swept[0].count, 2u);  // at least the root and its first child
  EXPECT_TRUE(terminated.has_value());
  (void)s->child->stop_tree();
}

INSTANTIATE_TEST_SUITE_P(FindDescendantsBy, GuardianWalk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "ProcessTableScan" : "ChildrenFiles";
                         });

}  // namespace
}  // namespace nestora

#endif  // _WIN32
