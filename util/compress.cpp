// The library's compression exports: zlib's stream functions under its own
// names, so callers never need to link zlib. zlib's own symbols stay hidden.
#include <zlib.h>

#include "export.h"
#include "pylzyns_util.h"

namespace {
// The version whose stream layout callers compile against; zlib checks its
// major number and the stream size on every initialisation.
constexpr char kZlibVersion[] = "1.2.11";
constexpr int kStreamSize = static_cast<int>(sizeof(z_stream));
}  // namespace

ZYN_API int pylzyns_deflateInit(z_streamp strm, int level) {
  return deflateInit_(strm, level, kZlibVersion, kStreamSize);
}

ZYN_API int pylzyns_deflate(z_streamp strm, int flush) { return deflate(strm, flush); }

ZYN_API int pylzyns_deflateEnd(z_streamp strm) { return deflateEnd(strm); }

ZYN_API int pylzyns_inflateInit(z_streamp strm) { return inflateInit_(strm, kZlibVersion, kStreamSize); }

ZYN_API int pylzyns_inflate(z_streamp strm, int flush) { return inflate(strm, flush); }

ZYN_API int pylzyns_inflateEnd(z_streamp strm) { return inflateEnd(strm); }
