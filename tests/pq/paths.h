// Runs a test body on each code path the processor supports.
#pragma once

#include <gtest/gtest.h>

#include "pq_cpu.h"

namespace pqtest {

// Calls body once per supported path, the portable one first, under a trace
// naming the path; the best path is in use again afterwards.
template <typename Body>
void OnEveryPath(Body body) {
  for (zyn::pq::PqPath path : zyn::pq::PqSupportedPaths()) {
    SCOPED_TRACE(zyn::pq::PqPathName(path));
    zyn::pq::PqLimitPath(path);
    body();
  }
  zyn::pq::PqLimitPath(zyn::pq::PqBestPath());
}

}  // namespace pqtest
