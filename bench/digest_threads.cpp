// Digests of small messages from one and from several threads sharing one
// FacadeContext, beside raw OpenSSL doing the same calls in the same run.
// Each thread has its own digest context and loops init, update, final on
// the digest the main thread looked up once, as a server's workers do.
// Rounds rotate the order of the runs; the table shows median rates and the
// medians of the per-round ratios (N threads over one thread).
//
//   digest_threads LIBRARY [--rounds N] [--seconds S] [--threads N] [--size BYTES]
//                          [--digests SHA256,SHA1,...]
#include <dlfcn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pylzyns.h"

namespace {

struct Facade {
  decltype(&ZYN_Init) init;
  decltype(&ZYN_Attach) attach;
  decltype(&ZYN_Cleanup) cleanup;
  decltype(&ZYN_EVP_get_digestbyname) digest_by_name;
  decltype(&ZYN_EVP_MD_CTX_new) ctx_new;
  decltype(&ZYN_EVP_MD_CTX_free) ctx_free;
  decltype(&ZYN_EVP_DigestInit) digest_init;
  decltype(&ZYN_EVP_DigestUpdate) digest_update;
  decltype(&ZYN_EVP_DigestFinal) digest_final;
  FacadeContext *zyn = nullptr;
};

template <typename F>
bool Bind(void *lib, const char *name, F &fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (fn == nullptr) fprintf(stderr, "missing %s\n", name);
  return fn != nullptr;
}

bool LoadFacade(const char *path, Facade &f) {
  void *lib = dlopen(path, RTLD_NOW);
  if (lib == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return false;
  }
  if (!(Bind(lib, "ZYN_Init", f.init) && Bind(lib, "ZYN_Attach", f.attach) && Bind(lib, "ZYN_Cleanup", f.cleanup) &&
        Bind(lib, "ZYN_EVP_get_digestbyname", f.digest_by_name) && Bind(lib, "ZYN_EVP_MD_CTX_new", f.ctx_new) &&
        Bind(lib, "ZYN_EVP_MD_CTX_free", f.ctx_free) && Bind(lib, "ZYN_EVP_DigestInit", f.digest_init) &&
        Bind(lib, "ZYN_EVP_DigestUpdate", f.digest_update) && Bind(lib, "ZYN_EVP_DigestFinal", f.digest_final))) {
    return false;
  }
  StatusRecord status{};
  f.zyn = f.init(&status, nullptr);
  int attached = f.zyn != nullptr ? f.attach(f.zyn, &status) : -2;
  if (attached != 0 && attached != 1) {
    fprintf(stderr, "attach failed: %s\n", status.description);
    return false;
  }
  return true;
}

// One thread's loop: digests message until stop, counting operations; the
// first output is kept so the paths can be compared.
using Loop = std::function<long(const std::atomic<bool> &stop, std::string &first)>;

Loop FacadeLoop(const Facade &f, const EVP_MD *md, const std::vector<unsigned char> &message) {
  return [&f, md, &message](const std::atomic<bool> &stop, std::string &first) {
    EVP_MD_CTX *ctx = f.ctx_new(f.zyn);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    long ops = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (f.digest_init(f.zyn, ctx, md) != 1 || f.digest_update(f.zyn, ctx, message.data(), message.size()) != 1 ||
          f.digest_final(f.zyn, ctx, out, &len) != 1) {
        ops = -1;
        break;
      }
      if (ops++ == 0) first.assign(reinterpret_cast<char *>(out), len);
    }
    f.ctx_free(f.zyn, ctx);
    return ops;
  };
}

Loop RawLoop(const EVP_MD *md, const std::vector<unsigned char> &message) {
  return [md, &message](const std::atomic<bool> &stop, std::string &first) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    long ops = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (EVP_DigestInit(ctx, md) != 1 || EVP_DigestUpdate(ctx, message.data(), message.size()) != 1 ||
          EVP_DigestFinal(ctx, out, &len) != 1) {
        ops = -1;
        break;
      }
      if (ops++ == 0) first.assign(reinterpret_cast<char *>(out), len);
    }
    EVP_MD_CTX_free(ctx);
    return ops;
  };
}

// Operations per second of threads running loop together for seconds; -1 on
// a failed call or outputs that differ from expected (set on first use).
double Rate(const Loop &loop, int threads, double seconds, std::string &expected) {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<long> ops(threads);
  std::vector<std::string> first(threads);
  std::vector<std::thread> workers;
  std::atomic<bool> go{false};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      ops[t] = loop(stop, first[t]);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto &w : workers) w.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long total = 0;
  for (int t = 0; t < threads; ++t) {
    if (ops[t] < 0) return -1;
    if (expected.empty()) expected = first[t];
    if (first[t] != expected) return -1;
    total += ops[t];
  }
  return static_cast<double>(total) / elapsed;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::string> Split(const std::string &text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s LIBRARY [--rounds N] [--seconds S] [--threads N] [--size BYTES] [--digests A,B]\n",
            argv[0]);
    return 2;
  }
  int rounds = 5, threads = 4;
  double seconds = 0.5;
  size_t size = 64;
  std::vector<std::string> digests = {"SHA256", "SHA1", "SHA512", "SHA3-256"};
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--rounds")
      rounds = atoi(argv[i + 1]);
    else if (opt == "--seconds")
      seconds = atof(argv[i + 1]);
    else if (opt == "--threads")
      threads = atoi(argv[i + 1]);
    else if (opt == "--size")
      size = static_cast<size_t>(atol(argv[i + 1]));
    else if (opt == "--digests")
      digests = Split(argv[i + 1]);
  }
  Facade f;
  if (!LoadFacade(argv[1], f)) return 1;
  std::vector<unsigned char> message(size);
  for (size_t i = 0; i < size; ++i) message[i] = static_cast<unsigned char>(i * 7 + 1);

  printf("%zu-byte messages, %d rounds of %.2f s, 1 and %d threads on one context\n", size, rounds, seconds, threads);
  printf("%-10s %-5s %12s %12s %8s\n", "digest", "path", "1 thread/s", "N threads/s", "N/1");
  int status = 0;
  for (const std::string &name : digests) {
    const EVP_MD *ours_md = f.digest_by_name(f.zyn, name.c_str());
    EVP_MD *raw_md = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
    if (ours_md == nullptr || raw_md == nullptr) {
      fprintf(stderr, "%s: unknown digest\n", name.c_str());
      EVP_MD_free(raw_md);
      status = 1;
      continue;
    }
    const Loop loops[2] = {FacadeLoop(f, ours_md, message), RawLoop(raw_md, message)};
    const char *labels[2] = {"ours", "raw"};
    std::vector<double> one[2], many[2], ratio[2];
    std::string expected;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        int p = (r + k) % 2;  // the order rotates between rounds
        double a = Rate(loops[p], 1, seconds, expected);
        double b = Rate(loops[p], threads, seconds, expected);
        if (a <= 0 || b <= 0) {
          fprintf(stderr, "%s %s: a call failed or the outputs differ\n", name.c_str(), labels[p]);
          status = 1;
          continue;
        }
        one[p].push_back(a);
        many[p].push_back(b);
        ratio[p].push_back(b / a);
      }
    }
    for (int p = 0; p < 2; ++p) {
      printf("%-10s %-5s %12.0f %12.0f %8.2f\n", name.c_str(), labels[p], Median(one[p]), Median(many[p]),
             Median(ratio[p]));
    }
    EVP_MD_free(raw_md);
  }
  StatusRecord s{};
  f.cleanup(f.zyn, &s);
  return status;
}
