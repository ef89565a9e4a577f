/*
 * Exercises the random source that starts one library context on first use and shares it between
 * later calls and threads. That context belongs to the process, so the outcome depends on which
 * call comes first: the single-context test needs a process in which nothing has drawn random
 * bytes yet. The failure case ends the process and therefore runs in a death test's child.
 */
#include "pq_random.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using zyn::pq::pq_random_bytes;
using zyn::pq::PqRandomContextForTesting;
using zyn::pq::PqRandomStartsForTesting;

namespace {

// Probes with a context of its own and cleans it up, leaving the shared one unstarted. Attach
// results 0 and 1 both count as attached.
bool ModuleAttaches() {
  StatusRecord status{};
  FacadeContext *ctx = ZYN_Init(&status, nullptr);
  if (ctx == nullptr) return false;
  const int rc = ZYN_Attach(ctx, &status);
  ZYN_Cleanup(ctx, &status);
  return rc == 0 || rc == 1;
}

// With every module switched off the first call reports and ends the process.
TEST(PqRandomDeathTest, NoModulePrintsTheMessageAndExitsWithStatusOne) {
  // The environment and descriptor changes stay in the child. Standard output must be redirected
  // first; in the other order both streams would end in /dev/null.
  EXPECT_EXIT(
      {
        setenv("PYL_ZYN_ACTIVE_LIBS", "0", 1);
        // Standard output goes where the death test reads and standard error
        // nowhere, so the message is seen only if it is printed to standard output.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO);
        unsigned char buf[16];
        pq_random_bytes(buf, sizeof(buf));
      },
      ::testing::ExitedWithCode(1), "^Could not initialize ZYN, aborting\n$");
}

TEST(PqRandom, OneContextServesEveryCall) {
  if (!ModuleAttaches()) GTEST_SKIP() << "no crypto module attaches";
  EXPECT_EQ(PqRandomContextForTesting(), nullptr);
  unsigned char a[32] = {}, b[32] = {};
  EXPECT_EQ(pq_random_bytes(a, sizeof(a)), 0);
  FacadeContext *ctx = PqRandomContextForTesting();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(pq_random_bytes(b, sizeof(b)), 0);
  EXPECT_EQ(pq_random_bytes(b, 0), 0);
  EXPECT_EQ(PqRandomContextForTesting(), ctx);
  EXPECT_EQ(PqRandomStartsForTesting(), 1);
  EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
}

// The count is also 1 if an earlier test made the first call, so the race itself is exercised only
// in a fresh process.
TEST(PqRandom, ConcurrentFirstCallsStartOnce) {
  if (!ModuleAttaches()) GTEST_SKIP() << "no crypto module attaches";
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes its own element without reallocation; -1 marks a
  // thread that stored nothing.
  std::vector<int> results(8, -1);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&results, i] {
      unsigned char buf[64];
      results[i] = pq_random_bytes(buf, sizeof(buf));
    });
  }
  for (auto &t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
  EXPECT_EQ(PqRandomStartsForTesting(), 1);
}

}  // namespace
