// Random numbers: entries 55 and 56 (the module's own generator) and the
// SP 800-90A generator family, entries 196-202.
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "module.h"

using zyn::mod::LibCtx;

bool zyn::mod::RandomRefused() {
#ifdef ZYN_FIXTURE_FAILING_RANDOM
  return getenv("ZYN_FIXTURE_RANDOM_FAILS") != nullptr;
#else
  return false;
#endif
}

namespace {

// The calling thread's own generator: a CTR-DRBG seeded straight from the
// operating system, with no parent. OpenSSL's per-thread public generator
// reads its parent's reseed count under the parent's write lock on every
// call, so threads drawing at once would queue on that one lock.
class ThreadGenerator {
 public:
  ThreadGenerator() = default;
  ThreadGenerator(const ThreadGenerator &) = delete;
  ThreadGenerator &operator=(const ThreadGenerator &) = delete;
  ~ThreadGenerator() { EVP_RAND_CTX_free(drbg_); }

  // The generator, made on first use; null when it cannot be made.
  EVP_RAND_CTX *Get() {
    if (drbg_ == nullptr) drbg_ = Make();
    return drbg_;
  }

 private:
  static EVP_RAND_CTX *Make() {
    EVP_RAND *rand = EVP_RAND_fetch(LibCtx(), "CTR-DRBG", nullptr);
    if (rand == nullptr) return nullptr;
    EVP_RAND_CTX *drbg = EVP_RAND_CTX_new(rand, nullptr);
    EVP_RAND_free(rand);
    if (drbg == nullptr) return nullptr;
    unsigned int requests = 1u << 16;  // as OpenSSL's per-thread generators
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, const_cast<char *>("AES-256-CTR"), 0),
        OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &requests),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_RAND_instantiate(drbg, 256, 0, nullptr, 0, params) != 1) {
      EVP_RAND_CTX_free(drbg);
      return nullptr;
    }
    return drbg;
  }

  EVP_RAND_CTX *drbg_ = nullptr;
};

EVP_RAND_CTX *CallersGenerator() {
  thread_local ThreadGenerator generator;
  return generator.Get();
}

}  // namespace

int Mod_RAND_bytes(unsigned char *buf, int num) {
  if (num < 0 || (buf == nullptr && num > 0)) return 0;
  if (num == 0) return 1;
  if (zyn::mod::RandomRefused()) return 0;
  EVP_RAND_CTX *generator = CallersGenerator();
  if (generator == nullptr) return 0;
  return EVP_RAND_generate(generator, buf, static_cast<size_t>(num), 0, 0, nullptr, 0);
}

// Mixes the caller's bytes into the module's generators together with fresh
// entropy: the bytes are additional input of a reseed, never the only seed.
// The calling thread's generator takes them too, since it draws on no parent.
void Mod_RAND_seed(const void *buf, int num) {
  if (buf == nullptr || num <= 0) return;
  const auto *bytes = static_cast<const unsigned char *>(buf);
  EVP_RAND_CTX *primary = RAND_get0_primary(LibCtx());
  if (primary != nullptr) (void)EVP_RAND_reseed(primary, 0, nullptr, 0, bytes, static_cast<size_t>(num));
  EVP_RAND_CTX *mine = CallersGenerator();
  if (mine != nullptr) (void)EVP_RAND_reseed(mine, 0, nullptr, 0, bytes, static_cast<size_t>(num));
}

// A generator kind: the EVP_RAND name and its one algorithm parameter.
struct zyn_rng_method_st {
  const char *name;
  const char *evp_name;
  const char *param_name;  // OSSL_DRBG_PARAM_CIPHER or _DIGEST
  const char *param_value;
  bool use_df;       // CTR-DRBG only: derivation function
  size_t nonce_len;  // bytes of caller entropy taken as the nonce
};

namespace {

// Caller entropy given to Init is the entropy input followed by a 16-byte
// nonce (the layout of the CAVP test vectors); CTR-DRBG uses the derivation
// function.
constexpr zyn_rng_method_st kMethods[] = {
    {"CTR-DRBG", "CTR-DRBG", OSSL_DRBG_PARAM_CIPHER, "AES-256-CTR", true, 16},
    {"HASH-DRBG", "HASH-DRBG", OSSL_DRBG_PARAM_DIGEST, "SHA256", false, 16},
    {"HMAC-DRBG", "HMAC-DRBG", OSSL_DRBG_PARAM_DIGEST, "SHA256", false, 16},
};

constexpr unsigned int kRngOk = 0;
constexpr unsigned int kRngFail = 1;

}  // namespace

// RNG_CTX_ctrl commands.
enum RngCtrl : int {
  kRngCtrlPredictionResistance = 1,  // arg 1 on, 0 off: every generate reseeds
  kRngCtrlGetStrength = 2,           // ptr: int receiving the security strength in bits
  kRngCtrlReseedInterval = 3,        // arg: generate requests between automatic reseeds
  kRngCtrlUninstantiate = 4,         // wipes the state; Init may follow
};

struct zyn_rng_ctx_st {
  std::mutex lock;
  EVP_RAND_CTX *drbg = nullptr;
  EVP_RAND_CTX *source = nullptr;  // TEST-RAND parent holding caller entropy
  const zyn_rng_method_st *method = nullptr;
  int prediction_resistance = 0;

  void Release() {
    EVP_RAND_CTX_free(drbg);
    EVP_RAND_CTX_free(source);
    drbg = nullptr;
    source = nullptr;
    method = nullptr;
    prediction_resistance = 0;
  }
  ~zyn_rng_ctx_st() { Release(); }
};

namespace {

EVP_RAND_CTX *NewRand(const char *name, EVP_RAND_CTX *parent) {
  EVP_RAND *rand = EVP_RAND_fetch(LibCtx(), name, nullptr);
  if (rand == nullptr) return nullptr;
  EVP_RAND_CTX *ctx = EVP_RAND_CTX_new(rand, parent);
  EVP_RAND_free(rand);
  return ctx;
}

// Loads caller entropy (and nonce) into the TEST-RAND source for the next
// instantiate or reseed.
bool LoadSource(EVP_RAND_CTX *source, const unsigned char *entropy, size_t entropy_len, const unsigned char *nonce,
                size_t nonce_len) {
  unsigned int strength = 256;
  OSSL_PARAM params[4];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, const_cast<unsigned char *>(entropy),
                                                  entropy_len);
  if (nonce_len > 0) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, const_cast<unsigned char *>(nonce), nonce_len);
  }
  params[n] = OSSL_PARAM_construct_end();
  return EVP_RAND_CTX_set_params(source, params) == 1;
}

}  // namespace

const ZYN_RNG_METHOD *Mod_get_RNGbyname(ZynModuleContext *, const char *name) {
  if (name == nullptr) return nullptr;
  for (const auto &method : kMethods) {
    if (strcasecmp(method.name, name) == 0) return &method;
  }
  return nullptr;
}

ZYN_RNG_CTX *Mod_RNG_CTX_new(void) { return new (std::nothrow) zyn_rng_ctx_st; }

void Mod_RNG_CTX_free(ZYN_RNG_CTX *ctx) { delete ctx; }

unsigned int Mod_RNG_CTX_Init(ZYN_RNG_CTX *ctx, const ZYN_RNG_METHOD *method, const unsigned char *entropy,
                              size_t entropy_len, const unsigned char *pers, size_t pers_len) {
  if (ctx == nullptr || method == nullptr || (pers == nullptr && pers_len != 0)) return kRngFail;
  if (entropy != nullptr && entropy_len < method->nonce_len + 16) return kRngFail;
  std::lock_guard<std::mutex> guard(ctx->lock);
  ctx->Release();
  if (entropy != nullptr) {
    ctx->source = NewRand("TEST-RAND", nullptr);
    size_t input_len = entropy_len - method->nonce_len;
    if (ctx->source == nullptr ||
        !LoadSource(ctx->source, entropy, input_len, entropy + input_len, method->nonce_len) ||
        EVP_RAND_instantiate(ctx->source, 256, 0, nullptr, 0, nullptr) != 1) {
      ctx->Release();
      return kRngFail;
    }
  }
  // Without caller entropy the module's primary generator seeds this one.
  EVP_RAND_CTX *parent = ctx->source != nullptr ? ctx->source : RAND_get0_primary(LibCtx());
  ctx->drbg = parent != nullptr ? NewRand(method->evp_name, parent) : nullptr;
  if (ctx->drbg == nullptr) {
    ctx->Release();
    return kRngFail;
  }
  int use_df = method->use_df ? 1 : 0;
  OSSL_PARAM params[3];
  params[0] = OSSL_PARAM_construct_utf8_string(method->param_name, const_cast<char *>(method->param_value), 0);
  if (strcmp(method->evp_name, "CTR-DRBG") == 0) {
    params[1] = OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &use_df);
  } else if (strcmp(method->evp_name, "HMAC-DRBG") == 0) {
    params[1] = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, const_cast<char *>("HMAC"), 0);
  } else {
    params[1] = OSSL_PARAM_construct_end();
  }
  params[2] = OSSL_PARAM_construct_end();
  if (EVP_RAND_instantiate(ctx->drbg, 256, 0, pers, pers_len, params) != 1) {
    ctx->Release();
    return kRngFail;
  }
  ctx->method = method;
  return kRngOk;
}

unsigned int Mod_RNG_Generate(ZYN_RNG_CTX *ctx, unsigned char *out, size_t out_len, const unsigned char *addin,
                              size_t addin_len) {
  if (ctx == nullptr || (out == nullptr && out_len != 0) || (addin == nullptr && addin_len != 0)) return kRngFail;
  std::lock_guard<std::mutex> guard(ctx->lock);
  if (ctx->drbg == nullptr) return kRngFail;
  if (out_len == 0) return kRngOk;
  return EVP_RAND_generate(ctx->drbg, out, out_len, 0, ctx->prediction_resistance, addin, addin_len) == 1 ? kRngOk
                                                                                                          : kRngFail;
}

unsigned int Mod_RNG_ReSeed(ZYN_RNG_CTX *ctx, const unsigned char *entropy, size_t entropy_len) {
  if (ctx == nullptr || (entropy == nullptr && entropy_len != 0)) return kRngFail;
  std::lock_guard<std::mutex> guard(ctx->lock);
  if (ctx->drbg == nullptr) return kRngFail;
  if (entropy != nullptr) {
    // Caller entropy needs the caller-entropy source set up by Init.
    if (ctx->source == nullptr || !LoadSource(ctx->source, entropy, entropy_len, nullptr, 0)) return kRngFail;
  }
  return EVP_RAND_reseed(ctx->drbg, ctx->prediction_resistance, nullptr, 0, nullptr, 0) == 1 ? kRngOk : kRngFail;
}

unsigned int Mod_RNG_CTX_ctrl(ZYN_RNG_CTX *ctx, int type, int arg, void *ptr) {
  if (ctx == nullptr) return kRngFail;
  std::lock_guard<std::mutex> guard(ctx->lock);
  switch (type) {
    case kRngCtrlPredictionResistance:
      if (arg != 0 && arg != 1) return kRngFail;
      ctx->prediction_resistance = arg;
      return kRngOk;
    case kRngCtrlGetStrength:
      if (ctx->drbg == nullptr || ptr == nullptr) return kRngFail;
      *static_cast<int *>(ptr) = static_cast<int>(EVP_RAND_get_strength(ctx->drbg));
      return kRngOk;
    case kRngCtrlReseedInterval: {
      if (ctx->drbg == nullptr || arg <= 0) return kRngFail;
      unsigned int requests = static_cast<unsigned int>(arg);
      OSSL_PARAM params[2] = {OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &requests),
                              OSSL_PARAM_construct_end()};
      return EVP_RAND_CTX_set_params(ctx->drbg, params) == 1 ? kRngOk : kRngFail;
    }
    case kRngCtrlUninstantiate: ctx->Release(); return kRngOk;
    default: return kRngFail;
  }
}
