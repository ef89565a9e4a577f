// Marks a stretch of a source file as compiled for AVX2, with GCC and clang
// alike; the code between the marks runs only after a CPUID check.
#pragma once

#if defined(__clang__)
#define ZYN_AVX2_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define ZYN_AVX2_END _Pragma("clang attribute pop")
#else
#define ZYN_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define ZYN_AVX2_END _Pragma("GCC pop_options")
#endif
