// Median time and cycles per Kyber and Dilithium operation on each code path
// the processor supports, measured in turns in one run, with the speed-up of
// each vector path over the portable one.
// Instruction counts against the reference figures: bench/pq_instructions.
//
//   pq_bench                 the table
//   pq_bench [--portable|--avx2] --one OP [COUNT]
//                            one operation (COUNT times) on KAT entry 0 with the DRBG output
//                            replayed, for instruction counts under callgrind
//                            (OP: kyberK-keypair|enc|dec for K = 2..4,
//                            dilM-keypair|sign|verify for M = 0..3)
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dilithium.h"
#include "kat_support.h"
#include "kyber.h"
#include "pq_cpu.h"

using namespace zyn::pq;
using pqtest::Bytes;

namespace {

// Replays bytes drawn beforehand, so the generator is not measured.
struct Replay {
  Bytes bytes;
  size_t pos = 0;
};
Replay g_replay;

int ReplayRandomBytes(unsigned char *buf, int len) {
  if (g_replay.pos + static_cast<size_t>(len) > g_replay.bytes.size()) g_replay.pos = 0;
  std::memcpy(buf, g_replay.bytes.data() + g_replay.pos, static_cast<size_t>(len));
  g_replay.pos += static_cast<size_t>(len);
  return 0;
}

// The DRBG requests of KAT entry 0: two of 32 bytes for a Kyber key pair,
// one for encapsulation; one of 32 for a Dilithium key pair.
void LoadReplay(const char *file, int requests) {
  const auto e = pqtest::ReadRsp(pqtest::DataPath(file)).at(0);
  const Bytes seed = pqtest::FromHex(e.at("seed"));
  pqtest::TestDrbg().Seed(seed.data());
  g_replay.bytes.assign(32 * static_cast<size_t>(requests), 0);
  for (int i = 0; i < requests; i++) pqtest::TestDrbg().Generate(g_replay.bytes.data() + 32 * i, 32);
  g_replay.pos = 0;
}

struct Sample {
  double ns;
  double cycles;
};

// Median time of op on each supported path, the paths taking turns run by
// run so that a change in the machine's load reaches all of them alike.
std::vector<Sample> Measure(const std::function<void()> &op, int runs) {
  const std::vector<PqPath> paths = PqSupportedPaths();
  std::vector<std::vector<double>> ns(paths.size()), cyc(paths.size());
  for (size_t p = 0; p < paths.size(); p++) {
    PqLimitPath(paths[p]);
    for (int i = 0; i < runs / 10 + 1; i++) op();  // warm up
  }
  for (int i = 0; i < runs; i++) {
    for (size_t p = 0; p < paths.size(); p++) {
      PqLimitPath(paths[p]);
      const auto t0 = std::chrono::steady_clock::now();
      const uint64_t c0 = __rdtsc();
      op();
      const uint64_t c1 = __rdtsc();
      const auto t1 = std::chrono::steady_clock::now();
      ns[p].push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      cyc[p].push_back(static_cast<double>(c1 - c0));
    }
  }
  PqLimitPath(PqBestPath());
  std::vector<Sample> out;
  for (size_t p = 0; p < paths.size(); p++) {
    std::nth_element(ns[p].begin(), ns[p].begin() + runs / 2, ns[p].end());
    std::nth_element(cyc[p].begin(), cyc[p].begin() + runs / 2, cyc[p].end());
    out.push_back({ns[p][static_cast<size_t>(runs / 2)], cyc[p][static_cast<size_t>(runs / 2)]});
  }
  return out;
}

// Per path: median ns and cycles; after the first, its speed-up over the
// portable path.
void Header() {
  std::printf("%-22s", "operation");
  for (PqPath path : PqSupportedPaths()) {
    const std::string name = PqPathName(path);
    std::printf(" %12s %12s", (name + " ns").c_str(), "cycles");
    if (path != PqPath::kPortable) std::printf(" %7s", "x");
  }
  std::printf("\n");
}

void Row(const char *name, const std::vector<Sample> &s) {
  std::printf("%-22s", name);
  for (size_t p = 0; p < s.size(); p++) {
    std::printf(" %12.0f %12.0f", s[p].ns, s[p].cycles);
    if (p > 0) std::printf(" %7.2f", s[0].ns / s[p].ns);
  }
  std::printf("\n");
}

void RunTable() {
  g_replay.bytes.assign(4096, 0);
  for (size_t i = 0; i < g_replay.bytes.size(); i++) g_replay.bytes[i] = static_cast<uint8_t>(i * 167 + 13);
  Header();
  for (uint32_t k = 2; k <= 4; k++) {
    Bytes pk(KyberPublicKeyBytes(k)), sk(KyberSecretKeyBytes(k)), ct(KyberCiphertextBytes(k));
    uint8_t ss[32];
    const int runs = 2000;
    char name[64];
    std::snprintf(name, sizeof(name), "kyber k=%u keypair", k);
    Row(name, Measure([&] { KyberKeypair(pk.data(), sk.data(), k, ReplayRandomBytes); }, runs));
    std::snprintf(name, sizeof(name), "kyber k=%u enc", k);
    Row(name, Measure([&] { KyberEnc(ct.data(), ss, pk.data(), k, ReplayRandomBytes); }, runs));
    std::snprintf(name, sizeof(name), "kyber k=%u dec", k);
    Row(name, Measure([&] { KyberDec(ss, ct.data(), sk.data(), k); }, runs));
  }
  uint8_t msg[59];
  for (int i = 0; i < 59; i++) msg[i] = static_cast<uint8_t>(i);
  for (uint32_t mode = 0; mode < 4; mode++) {
    Bytes pk(DilPublicKeyBytes(mode)), sk(DilSecretKeyBytes(mode));
    Bytes sm(sizeof(msg) + DilSignatureBytes(mode)), out(sm.size());
    uint64_t smlen = 0, mlen = 0;
    char name[64];
    std::snprintf(name, sizeof(name), "dilithium %u keypair", mode);
    Row(name, Measure([&] { DilKeypair(pk.data(), sk.data(), mode, ReplayRandomBytes); }, 1000));
    // Signing time depends on the key and message through the rejection
    // rounds: take the median over many keys (an odd number of them, so
    // that the paths taking turns both meet every key).
    std::vector<Bytes> keys;
    for (int i = 0; i < 101; i++) {
      Bytes kpk(pk.size()), ksk(sk.size());
      DilKeypair(kpk.data(), ksk.data(), mode, ReplayRandomBytes);
      keys.push_back(ksk);
      if (i == 0) pk = kpk, sk = ksk;
    }
    size_t next = 0;
    std::snprintf(name, sizeof(name), "dilithium %u sign", mode);
    Row(name,
        Measure([&] { DilSign(sm.data(), &smlen, msg, sizeof(msg), keys[next++ % keys.size()].data(), mode); }, 1001));
    DilSign(sm.data(), &smlen, msg, sizeof(msg), sk.data(), mode);
    std::snprintf(name, sizeof(name), "dilithium %u verify", mode);
    Row(name, Measure([&] { DilOpen(out.data(), &mlen, sm.data(), smlen, pk.data(), mode); }, 1000));
  }
}

// Runs the named operation count times after whatever it needs, each time
// with the same random bytes, so that callgrind --toggle-collect on that
// function counts one call (count 1) or a sampling profiler sees mostly it.
// op is kyberK-keypair|enc|dec (K = 2, 3, 4) or dilM-keypair|sign|verify
// (M = 0..3).
int RunOne(const std::string &op, long count) {
  const size_t dash = op.find('-');
  const std::string what = dash == std::string::npos ? "" : op.substr(dash + 1);
  const unsigned set = dash == std::string::npos || dash == 0 ? 0 : static_cast<unsigned>(op[dash - 1] - '0');
  auto repeat = [count](const std::function<int()> &call) {
    const size_t replay_pos = g_replay.pos;
    int rc = 0;
    for (long i = 0; i < count; i++) {
      g_replay.pos = replay_pos;
      rc = call();
    }
    return rc;
  };
  if (op.rfind("kyber", 0) == 0 && dash == 6 && set >= 2 && set <= 4) {
    const std::string file = "kyber-round1-k" + std::to_string(set) + ".rsp";
    LoadReplay(file.c_str(), 3);
    Bytes pk(KyberPublicKeyBytes(set)), sk(KyberSecretKeyBytes(set)), ct(KyberCiphertextBytes(set));
    uint8_t ss[32];
    auto keypair = [&] { return KyberKeypair(pk.data(), sk.data(), set, ReplayRandomBytes); };
    if (what == "keypair") return repeat(keypair);
    keypair();
    auto enc = [&] { return KyberEnc(ct.data(), ss, pk.data(), set, ReplayRandomBytes); };
    if (what == "enc") return repeat(enc);
    enc();
    if (what == "dec") return repeat([&] { return KyberDec(ss, ct.data(), sk.data(), set); });
  } else if (op.rfind("dil", 0) == 0 && dash == 4 && set <= 3) {
    const std::string file = "dilithium-round1-mode" + std::to_string(set) + ".rsp";
    LoadReplay(file.c_str(), 1);
    const auto e = pqtest::ReadRsp(pqtest::DataPath(file.c_str())).at(0);
    const Bytes msg = pqtest::FromHex(e.at("msg"));
    Bytes pk(DilPublicKeyBytes(set)), sk(DilSecretKeyBytes(set)), sm(msg.size() + DilSignatureBytes(set));
    Bytes out(sm.size());
    uint64_t smlen = 0, mlen = 0;
    auto keypair = [&] { return DilKeypair(pk.data(), sk.data(), set, ReplayRandomBytes); };
    if (what == "keypair") return repeat(keypair);
    keypair();
    auto sign = [&] { return DilSign(sm.data(), &smlen, msg.data(), msg.size(), sk.data(), set); };
    if (what == "sign") return repeat(sign);
    sign();
    if (what == "verify") return repeat([&] { return DilOpen(out.data(), &mlen, sm.data(), smlen, pk.data(), set); });
  }
  std::fprintf(stderr, "unknown operation %s\n", op.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--portable") == 0) {
    PqLimitPath(PqPath::kPortable);
    arg++;
  } else if (arg < argc && std::strcmp(argv[arg], "--avx2") == 0) {
    PqLimitPath(PqPath::kAvx2);
    arg++;
  }
  if (arg + 2 <= argc && argc <= arg + 3 && std::strcmp(argv[arg], "--one") == 0) {
    const long count = arg + 3 == argc ? std::strtol(argv[arg + 2], nullptr, 10) : 1;
    return RunOne(argv[arg + 1], count);
  }
  RunTable();
  return 0;
}
