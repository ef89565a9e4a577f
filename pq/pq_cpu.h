// Choice between the portable code and the AVX2 paths, made at run time from
// CPUID; tests can force the portable path.
#pragma once

namespace zyn::pq {

// True when the processor and the operating system support AVX2 and the
// AVX2 paths have not been switched off.
bool PqUseAvx2();

// True on the AVX2 paths when the processor also has the BMI1 and BMI2
// instructions, which the scalar Keccak permutation then uses.
bool PqUseBmi();

// Switches the AVX2 paths off (false) or back to the processor's answer.
void PqSetAvx2Allowed(bool allowed);

}  // namespace zyn::pq
