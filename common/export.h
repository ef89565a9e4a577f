// ZYN_API marks a definition as part of the library's exported C interface.
// Everything else stays hidden; the version script adds the ZYNSTUB version.
#pragma once

#ifdef __cplusplus
#define ZYN_API extern "C" __attribute__((visibility("default")))
#else
#define ZYN_API __attribute__((visibility("default")))
#endif
