// Random bytes for the post-quantum code, drawn from the library's routed
// generator on one private facade context created on first use.
#pragma once

#include "pylzyns.h"

namespace zyn::pq {

// pq_random_bytes fills buf with len random bytes from ZYN_RAND_bytes and
// returns 0. The first call creates and attaches the private context; if that
// fails it prints "Could not initialize ZYN, aborting" and exits with status 1.
int pq_random_bytes(unsigned char *buf, int len);

// For tests: the private context (null before the first call) and how many
// times it has been created.
FacadeContext *PqRandomContextForTesting();
int PqRandomStartsForTesting();

}  // namespace zyn::pq
