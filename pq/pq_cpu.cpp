/*
 * Detects the processor's features once and caps them with an adjustable limit. The PqUse
 * functions compare the lower of the two on each call, so a new limit takes effect from the next
 * call.
 */
#include "pq_cpu.h"

#include <algorithm>
#include <atomic>

namespace zyn::pq {
namespace {

std::atomic<PqPath> g_limit{PqPath::kAvx512};

struct CpuFeatures {
  PqPath best = PqPath::kPortable;
  bool bmi = false;
};

// The function-local static runs the detection on the first call, and concurrent first callers
// wait for it.
const CpuFeatures &Cpu() {
  static const CpuFeatures features = [] {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) f.best = PqPath::kAvx2;
    f.bmi = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    // The AVX-512 path also takes BMI for granted (the single sponge riding
    // along its four-way permutation); every such processor has it.
    if (f.best == PqPath::kAvx2 && f.bmi && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
      f.best = PqPath::kAvx512;
    }
#endif
    return f;
  }();
  return features;
}

}  // namespace

PqPath PqBestPath() { return Cpu().best; }

std::vector<PqPath> PqSupportedPaths() {
  std::vector<PqPath> paths;
  for (PqPath p : {PqPath::kPortable, PqPath::kAvx2, PqPath::kAvx512}) {
    if (p <= PqBestPath()) paths.push_back(p);
  }
  return paths;
}

void PqLimitPath(PqPath limit) { g_limit.store(limit); }

// Relaxed order is enough because the limit publishes no other data; a limit of kAvx512 on an AVX2
// processor yields kAvx2.
PqPath PqActivePath() { return std::min(g_limit.load(std::memory_order_relaxed), PqBestPath()); }

const char *PqPathName(PqPath path) {
  switch (path) {
    case PqPath::kAvx2: return "AVX2";
    case PqPath::kAvx512: return "AVX-512";
    default: return "portable";
  }
}

bool PqUseAvx2() { return PqActivePath() >= PqPath::kAvx2; }
bool PqUseAvx512() { return PqActivePath() >= PqPath::kAvx512; }
// Testing the active path first makes a limit of kPortable turn BMI off too.
bool PqUseBmi() { return PqUseAvx2() && Cpu().bmi; }

}  // namespace zyn::pq
