// Discovery of the directory this library was loaded from.
#pragma once

#include "export.h"

// pylzyns8_loaded_from8_7_22 returns the canonical absolute path of this
// library's own file, or of the fallback install file
// "/usr/local/tov/pyl8_64/lib64/libpyl8zyns_64.so" when the own file is not
// used (ZYN_DISABLE_AUTOPATH set) or not found. The text is allocated with
// malloc and the caller frees it; null when neither path resolves. It may be
// an empty text when the own file was found but could not be resolved.
char *pylzyns8_loaded_from8_7_22();

// pylzyns8_path writes the directory of this library's file (see above) to
// buffer, at most length - 1 characters and terminated, and returns the number
// of characters written: 0 when no directory was found or length is 0, -1 for
// a null buffer or a negative length. A positive length always leaves the
// buffer terminated.
ZYN_API int pylzyns8_path(char *buffer, int length);

// pylzyns_path is pylzyns8_path under its second exported name.
ZYN_API int pylzyns_path(char *buffer, int length);
