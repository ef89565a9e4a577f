// Shared internals of the crypto modules: the module context, the library
// context with its providers, the fetch caches and small helpers.
//
// Both module generations are built from the same sources; ZYN_LEGACY_MODULE
// is defined for the legacy one (see kThisGeneration).
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "pylzyns.h"
// The module functions stay inside the module: hidden, so a missing one is
// a null table slot rather than a symbol some other library could supply.
#pragma GCC visibility push(hidden)
#include "module_protos.h"
#pragma GCC visibility pop
#include "secure.h"
#include "zyn_module_abi.h"

// The generation this module file is.
#ifdef ZYN_LEGACY_MODULE
inline constexpr zyn::abi::Generation kThisGeneration = zyn::abi::kLegacyGeneration;
#define ZYN_THIS_ENTRY_SYMBOL ZYN_LEGACY_ENTRY_SYMBOL
#else
inline constexpr zyn::abi::Generation kThisGeneration = zyn::abi::kNewGeneration;
#define ZYN_THIS_ENTRY_SYMBOL ZYN_NEW_ENTRY_SYMBOL
#endif

// The module context that the entry symbol returns, one per caller. Its first
// word must point at the table (the stub reads it from there).
struct ZynModuleContext {
  const zyn::abi::TableRow *table;
  std::mutex lock;              // guards the fields below
  bool fips_mode = false;       // value 0, "on" / "off"
  bool attached = false;        // attach entry called
  int last_self_test = -1;      // -1 never run, 0 failed, 1 passed
  char install_dir[4096] = {};  // value 1; empty: derived from the module file
  StatusRecord status{};        // last state, answered by the status entry
};

namespace zyn::mod {

// The module's own OpenSSL library context with the default and legacy
// providers loaded; never null once the entry call succeeded. The
// application's default context is never touched.
OSSL_LIB_CTX *LibCtx();

// RandomRefused: the generator refuses every request. Only the failing-random
// fixture build does so, while ZYN_FIXTURE_RANDOM_FAILS is set, so tests can
// drive the failure paths of the generator's callers.
bool RandomRefused();

// Brings up LibCtx (once per process); false when a provider does not load.
bool InitLibCtx();

// Digests and ciphers fetched from LibCtx by name, cached per name for the
// life of the process (the cache owns them). Null when the name is unknown.
// Names are those of OpenSSL's EVP_get_*byname (any case, aliases, legacy
// names such as "RSA-SHA256" resolve through OpenSSL's object table).
const EVP_MD *FetchDigest(const char *name);
const EVP_CIPHER *FetchCipher(const char *name);
// A digest by NID (e.g. from an old-style nid argument).
const EVP_MD *FetchDigestByNid(int nid);
// A digest or cipher handed in by a caller that may be a static one from the
// application's context: maps it to ours (same name). Null in, null out.
bool IsOurProvider(const OSSL_PROVIDER *provider);
const EVP_MD *OurDigest(const EVP_MD *md);
const EVP_CIPHER *OurCipher(const EVP_CIPHER *cipher);
// The digest the calling thread initialises digest and HMAC contexts with
// for md, one of ours: once the thread digests often, its own fetch of the same digest, so
// threads do not share one reference count. Never handed back to callers:
// OurDigest maps it to md again. Null in, null out.
const EVP_MD *ThreadDigest(const EVP_MD *md);
// The same for ciphers: the cipher the calling thread initialises cipher
// contexts with for cipher, one of ours; OurCipher maps it back.
const EVP_CIPHER *ThreadCipher(const EVP_CIPHER *cipher);

// Fills buffer with length bytes from the operating system's entropy source
// (getrandom). False on failure or bad arguments.
bool OsEntropy(unsigned char *buffer, size_t length);

// Runs the module's known-answer tests (SHA-256, HMAC-SHA-256, AES); true
// when all pass.
bool RunSelfTests();

}  // namespace zyn::mod
