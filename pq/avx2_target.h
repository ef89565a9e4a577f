// Marks a stretch of a source file as compiled for extra instruction sets
// (ZYN_TARGET_BEGIN("avx2") ... ZYN_TARGET_END), with GCC and clang alike;
// the code between the marks runs only after a CPUID check.
#pragma once

#define ZYN_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define ZYN_TARGET_BEGIN(features) \
  ZYN_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define ZYN_TARGET_END ZYN_PRAGMA(clang attribute pop)
#else
#define ZYN_TARGET_BEGIN(features) ZYN_PRAGMA(GCC push_options) ZYN_PRAGMA(GCC target(features))
#define ZYN_TARGET_END ZYN_PRAGMA(GCC pop_options)
#endif
