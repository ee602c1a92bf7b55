// The main of every test program: runs the tests, then waits for the task
// threads still winding down (see kit/task_group.h), so that none runs while
// the process exits. A task thread left running by then belongs to an owner
// that was never closed or destroyed, and fails the program.

#include <gtest/gtest.h>

#include <cstdio>

#include "kit/context.h"
#include "kit/task_group.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // A bound for a hung program, not a measure of speed.
  auto [ctx, cancel] = kit::WithTimeout(kit::Background(), 30 * kit::kSecond);
  if (kit::Error err = kit::JoinOrphans(ctx)) {
    std::fprintf(stderr, "%zu task threads still running after the tests: %s\n", kit::LiveTaskThreads(),
                 err.text().c_str());
    rc = 1;
  }
  cancel();
  return rc;
}
