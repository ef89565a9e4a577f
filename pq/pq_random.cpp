#include "pq_random.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zyn::pq {
namespace {

// The ready context, read without a lock once set; the created one, kept
// for the clean-up even when the attach fails; the start-up lock.
std::atomic<FacadeContext *> g_ready{nullptr};
std::atomic<FacadeContext *> g_created{nullptr};
std::atomic<int> g_starts{0};
std::mutex g_start_mutex;

// Runs at process exit and when the library is unloaded.
void CleanupRandomSource() {
  g_ready.store(nullptr);
  FacadeContext *ctx = g_created.exchange(nullptr);
  if (ctx == nullptr) return;
  StatusRecord status{};
  ZYN_Cleanup(ctx, &status);
}

[[noreturn]] void FailToStart() {
  std::fputs("Could not initialize ZYN, aborting\n", stdout);
  std::exit(1);
}

FacadeContext *StartRandomSource() {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  if (FacadeContext *ready = g_ready.load()) return ready;  // another thread won
  StatusRecord status{};
  FacadeContext *ctx = ZYN_Init(&status, nullptr);
  if (ctx == nullptr) FailToStart();
  g_created.store(ctx);
  const int attached = ZYN_Attach(ctx, &status);
  std::atexit(CleanupRandomSource);
  g_starts.fetch_add(1);
  if (attached != 0 && attached != 1) FailToStart();
  g_ready.store(ctx);
  return ctx;
}

}  // namespace

int pq_random_bytes(unsigned char *buf, int len) {
  FacadeContext *ctx = g_ready.load(std::memory_order_acquire);
  if (ctx == nullptr) ctx = StartRandomSource();
  ZYN_RAND_bytes(ctx, buf, len);
  return 0;
}

FacadeContext *PqRandomContextForTesting() { return g_ready.load(); }
int PqRandomStartsForTesting() { return g_starts.load(); }

}  // namespace zyn::pq
