#include "pq_cpu.h"

#include <atomic>

namespace zyn::pq {
namespace {

std::atomic<bool> g_allowed{true};

bool CpuHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

bool CpuHasBmi() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace

bool PqUseBmi() { return PqUseAvx2() && CpuHasBmi(); }

bool PqUseAvx2() { return g_allowed.load(std::memory_order_relaxed) && CpuHasAvx2(); }

void PqSetAvx2Allowed(bool allowed) { g_allowed.store(allowed); }

}  // namespace zyn::pq
