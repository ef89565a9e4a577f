// Interval timer over the processor's tick counter, with a tick rate learned
// once against the wall clock.
#include "high_res_timer.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "export.h"
#include "pylzyns_util.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

constexpr uint64_t kSpanTicks = 0xFFFFFFFFull;
// Calibration waits until more than this many ticks have passed.
constexpr uint64_t kCalibrationTicks = 0x0FFFFFFFull;

// The process-wide calibration state. The values are written under the lock
// before the flag is released, so a reader that sees the flag sees them.
struct Calibration {
  std::mutex lock;
  std::atomic<int> calibrated{0};
  std::atomic<double> ns_per_tick{1.0};
  std::atomic<double> ns_per_span{0.0};
  std::atomic<int> runs{0};
};
Calibration g_calibration;

double WallClockMicroseconds(const timeval &from, const timeval &to) {
  return static_cast<double>(static_cast<int64_t>(to.tv_sec - from.tv_sec) * 1000000 + (to.tv_usec - from.tv_usec));
}

// Measures the tick rate and stores it; the caller holds the lock.
double CalibrateLocked() {
  timeval start = {};
  uint64_t mark = zyn::ReadTicks();
  gettimeofday(&start, nullptr);
  // Only a counter that really advanced ends the wait: a read in the mark's
  // own tick, which Delta_T reports as a full wrap, must not end it at once.
  uint64_t ticks = 0;
  do {
    uint64_t now = zyn::ReadTicks();
    ticks = now > mark ? now - mark : 0;
  } while (ticks <= kCalibrationTicks);
  timeval end = {};
  gettimeofday(&end, nullptr);
  double elapsed_ns = WallClockMicroseconds(start, end) * 1000.0;
  double ns_per_tick = elapsed_ns / static_cast<double>(ticks);
  double ns_per_span = elapsed_ns * (static_cast<double>(kSpanTicks) / static_cast<double>(ticks));
  g_calibration.ns_per_tick.store(ns_per_tick, std::memory_order_relaxed);
  g_calibration.ns_per_span.store(ns_per_span, std::memory_order_relaxed);
  g_calibration.runs.fetch_add(1, std::memory_order_relaxed);
  g_calibration.calibrated.store(1, std::memory_order_release);
  return ns_per_tick;
}

bool IsCalibrated() { return g_calibration.calibrated.load(std::memory_order_acquire) != 0; }

// Calibrates when force is set or no calibration has happened yet.
void EnsureCalibrated(bool force) {
  if (!force && IsCalibrated()) return;
  std::lock_guard<std::mutex> hold(g_calibration.lock);
  if (!force && IsCalibrated()) return;
  CalibrateLocked();
}

}  // namespace

namespace zyn {

uint64_t ReadTicks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#elif defined(__aarch64__)
  uint64_t ticks;
  asm volatile("mrs %0, cntvct_el0" : "=r"(ticks));
  return ticks;
#else
  // A monotonic clock in nanoseconds, served by the vDSO without a system call.
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
#endif
}

uint64_t ElapsedTicks(uint64_t now, uint64_t mark) {
  if (now > mark) return now - mark;
  return now + (Delta_spanC() - mark);
}

int CalibrationCount() { return g_calibration.runs.load(std::memory_order_relaxed); }

}  // namespace zyn

ZYN_API uint64_t Delta_T(int start, uint64_t *mark) {
  if (mark == nullptr) return 0;
  uint64_t now = zyn::ReadTicks();
  if (start == 1) {
    *mark = now;
    return 0;
  }
  return zyn::ElapsedTicks(now, *mark);
}

ZYN_API uint64_t Delta_spanC(void) { return kSpanTicks; }

ZYN_API int Delta_res(void) { return 1; }

ZYN_API double Delta2Time(int force) {
  EnsureCalibrated(force != 0);
  return g_calibration.ns_per_tick.load(std::memory_order_relaxed);
}

ZYN_API double Delta_spanT(void) {
  EnsureCalibrated(false);
  return g_calibration.ns_per_span.load(std::memory_order_relaxed);
}
