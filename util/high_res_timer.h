// Internals of the interval timer, visible to its unit tests.
#pragma once

#include <cstdint>

namespace zyn {

// ReadTicks reads the processor's free-running counter without a system call.
uint64_t ReadTicks();

// ElapsedTicks is the tick count from mark to now; a now not above the mark
// is taken as a wrap of 0xFFFFFFFF ticks, so an equal pair gives 0xFFFFFFFF.
uint64_t ElapsedTicks(uint64_t now, uint64_t mark);

// CalibrationCount tells how many calibrations this process has run.
int CalibrationCount();

}  // namespace zyn
