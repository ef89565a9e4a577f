// Choice of the code paths, made at run time from CPUID; tests and
// benchmarks can hold the choice below the processor's best.
#pragma once

#include <vector>

namespace zyn::pq {

// The paths in order: each uses the instructions of the ones before it.
enum class PqPath { kPortable, kAvx2, kAvx512 };

// The best path the processor and the operating system support.
PqPath PqBestPath();
// Every supported path, the portable one first.
std::vector<PqPath> PqSupportedPaths();
// Holds the paths at limit or below; PqLimitPath(PqBestPath()) lifts it.
void PqLimitPath(PqPath limit);
// The path in use: the best one within the limit.
PqPath PqActivePath();
const char *PqPathName(PqPath path);

// True when the active path is AVX2 or better.
bool PqUseAvx2();
// True when the active path is AVX-512 (F and VL, on a processor with BMI1
// and BMI2).
bool PqUseAvx512();
// True on the AVX2 paths when the processor also has the BMI1 and BMI2
// instructions, which the scalar Keccak permutation then uses.
bool PqUseBmi();

}  // namespace zyn::pq
