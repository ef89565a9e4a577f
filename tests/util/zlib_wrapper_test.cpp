// The compression exports against zlib's formats, errors and an independent
// implementation (Python's zlib module).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pylzyns_util.h"
#include "scratch_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Input is handed over in pieces of at most this size, so 1000 bytes arrive as 997 and then 3.
constexpr size_t kChunk = 997;
constexpr char kPython[] = "/usr/bin/python3";

// Text-like data that compresses, with a random tail so it is not trivial.
Bytes SampleData(size_t size) {
  Bytes data(size);
  // The seed is the size, so a given size gives the same bytes on every run and a failure can be
  // repeated.
  std::mt19937 rng(static_cast<unsigned>(size));
  // Each full 64-byte block is 48 bytes of text and 16 random ones, so about a quarter of the data
  // resists compression. The phrase is 18 characters long, hence i % 18.
  for (size_t i = 0; i < size; ++i) data[i] = (i % 64 < 48) ? "lorem ipsum dolor "[i % 18] : rng() & 0xFF;
  return data;
}

// Runs the stream over input fed and drained in small chunks. Returns the
// last zlib result; out receives what the stream produced.
template <typename Step>
int Stream(z_stream &strm, const Bytes &input, Bytes &out, Step step, bool finish_flag) {
  size_t fed = 0;
  unsigned char buffer[1024];
  int rc = Z_OK;
  for (;;) {
    // A new chunk goes in only when the stream has used up the last one. Empty input skips this,
    // and with finish_flag its first call is already Z_FINISH.
    if (strm.avail_in == 0 && fed < input.size()) {
      size_t n = std::min(kChunk, input.size() - fed);
      strm.next_in = const_cast<unsigned char *>(input.data() + fed);
      strm.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    strm.next_out = buffer;
    strm.avail_out = sizeof buffer;
    // Z_FINISH starts with the call that gets the last chunk and is repeated until Z_STREAM_END,
    // since the remaining output may fill several buffers.
    int flush = (finish_flag && fed == input.size()) ? Z_FINISH : Z_NO_FLUSH;
    rc = step(&strm, flush);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - strm.avail_out));
    if (rc == Z_STREAM_END) return rc;
    // Z_BUF_ERROR only says that this call could make no progress, so it is passed over while
    // input is left to feed and is final after that.
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && fed < input.size())) return rc;
    // A stream that is cut off ends here when inflated: all input is used and the buffer has room
    // left. A full buffer may mean that more output is waiting, so the loop then goes round again.
    if (!finish_flag && strm.avail_in == 0 && fed == input.size() && strm.avail_out != 0) return rc;
  }
}

Bytes Compress(const Bytes &input, int level = Z_DEFAULT_COMPRESSION) {
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream strm = {};
  EXPECT_EQ(pylzyns_deflateInit(&strm, level), Z_OK);
  Bytes out;
  EXPECT_EQ(Stream(strm, input, out, pylzyns_deflate, true), Z_STREAM_END);
  EXPECT_EQ(pylzyns_deflateEnd(&strm), Z_OK);
  return out;
}

// Inflates input; returns zlib's last result and its message, if any.
int Decompress(const Bytes &input, Bytes &out, std::string *msg = nullptr) {
  z_stream strm = {};
  EXPECT_EQ(pylzyns_inflateInit(&strm), Z_OK);
  int rc = Stream(strm, input, out, pylzyns_inflate, false);
  if (msg != nullptr) *msg = strm.msg != nullptr ? strm.msg : "";
  EXPECT_EQ(pylzyns_inflateEnd(&strm), Z_OK);
  return rc;
}

Bytes ReadBytes(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string &name, const Bytes &data) {
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
}

// Runs a Python zlib one-liner that maps the file in to the file out.
bool RunPython(const std::string &expression, const std::string &in, const std::string &out) {
  // The expression sees the input bytes as d. It sits inside single quotes and the paths are not
  // quoted, so it must hold no single quote and they no blanks.
  std::string cmd = std::string(kPython) +
                    " -c 'import sys, zlib; d = open(sys.argv[1], \"rb\").read(); open(sys.argv[2], \"wb\").write(" +
                    expression + ")' " + in + " " + out;
  return system(cmd.c_str()) == 0;
}

class RoundTripTest : public ::testing::TestWithParam<size_t> {};

TEST_P(RoundTripTest, InflateRestoresDeflatedData) {
  const Bytes data = SampleData(GetParam());
  Bytes packed = Compress(data);
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(packed[0], 0x78);
  EXPECT_EQ(packed[1], 0x9C);
  // Small inputs are left out because the header and checksum weigh too much there; of the sizes
  // below only 3 << 20 gets here.
  if (data.size() > 100000) {
    EXPECT_LT(packed.size(), data.size() / 2);
  }
  Bytes restored;
  EXPECT_EQ(Decompress(packed, restored), Z_STREAM_END);
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of bytes; the sizes are
  // shown instead.
  EXPECT_TRUE(restored == data) << "sizes " << restored.size() << " and " << data.size();
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTripTest, ::testing::Values(0, 1, 1000, 65537, 3 << 20));

TEST(ZlibWrapperTest, LevelOutOfRangeIsStreamError) {
  z_stream strm = {};
  EXPECT_EQ(pylzyns_deflateInit(&strm, 10), Z_STREAM_ERROR);
  EXPECT_EQ(pylzyns_deflateInit(&strm, -2), Z_STREAM_ERROR);
}

TEST(ZlibWrapperTest, NullStreamIsStreamError) {
  EXPECT_EQ(pylzyns_deflateInit(nullptr, 6), Z_STREAM_ERROR);
  EXPECT_EQ(pylzyns_deflate(nullptr, Z_FINISH), Z_STREAM_ERROR);
  EXPECT_EQ(pylzyns_deflateEnd(nullptr), Z_STREAM_ERROR);
  EXPECT_EQ(pylzyns_inflateInit(nullptr), Z_STREAM_ERROR);
  EXPECT_EQ(pylzyns_inflate(nullptr, Z_NO_FLUSH), Z_STREAM_ERROR);
  EXPECT_EQ(pylzyns_inflateEnd(nullptr), Z_STREAM_ERROR);
}

// Damaged input gives zlib's data error with its reason in the stream.
TEST(ZlibWrapperTest, DamagedInputIsDataErrorWithReason) {
  const Bytes packed = Compress(SampleData(5000));
  struct Case {
    const char *what;
    Bytes input;
    const char *msg;
  };
  Bytes bad_check = packed;
  // The stream ends with its checksum, so flipping a bit in the last byte leaves the compressed
  // data intact and the error appears only at the final comparison.
  bad_check.back() ^= 0x01;
  // The first two bytes of a zlib stream, read as a big-endian number, must divide by 31; "he" is
  // 26725, which leaves 3.
  const Case cases[] = {
      {"not a zlib stream", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "incorrect header check"},
      {"bad checksum", bad_check, "incorrect data check"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    std::string msg;
    EXPECT_EQ(Decompress(c.input, out, &msg), Z_DATA_ERROR);
    EXPECT_EQ(msg, c.msg);
  }
}

TEST(ZlibWrapperTest, StreamsInterworkWithPythonZlib) {
  ScratchDir dir;
  const Bytes data = SampleData(300000);
  WriteBytes(dir.File("ours.z"), Compress(data));
  // ASSERT stops the test here, since without a successful run there is no output file worth
  // comparing.
  ASSERT_TRUE(RunPython("zlib.decompress(d)", dir.File("ours.z"), dir.File("ours.out")));
  EXPECT_TRUE(ReadBytes(dir.File("ours.out")) == data);

  WriteBytes(dir.File("plain"), data);
  ASSERT_TRUE(RunPython("zlib.compress(d, 9)", dir.File("plain"), dir.File("theirs.z")));
  Bytes restored;
  EXPECT_EQ(Decompress(ReadBytes(dir.File("theirs.z")), restored), Z_STREAM_END);
  EXPECT_TRUE(restored == data);
}

}  // namespace
