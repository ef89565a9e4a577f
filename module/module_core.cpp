// The module's entry symbol, its function table, the lifecycle entries and
// the shared library context with its fetch caches.
#include <dlfcn.h>
#include <limits.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "module.h"

using namespace zyn::abi;  // NOLINT: this file implements the module interface

namespace zyn::mod {
namespace {

// The version text selects the token's current mechanism tables (1.09 and up).
constexpr const char kVersionText[] = "1.10.0";
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 10;

// Minor codes of the module's own failures.
enum ModuleMinor : int32_t {
  kMinorUnsupported = 1,  // no such value identifier, or the providers did not load
  kMinorBadArgument = 2,
  kMinorTooSmall = 3,
  kMinorSelfTestFailed = 20,
};

void FillOk(StatusRecord *status) { FillStatus(status, kStatusOk, kMinorNone, "OK"); }

struct Providers {
  OSSL_LIB_CTX *libctx = nullptr;
  OSSL_PROVIDER *default_provider = nullptr;
  OSSL_PROVIDER *legacy_provider = nullptr;
  bool ok = false;
};

// A new library context with the default and legacy providers loaded.
Providers LoadProviders() {
  Providers p;
  p.libctx = OSSL_LIB_CTX_new();
  if (p.libctx == nullptr) return p;
  p.default_provider = OSSL_PROVIDER_load(p.libctx, "default");
  p.legacy_provider = OSSL_PROVIDER_load(p.libctx, "legacy");
  p.ok = p.default_provider != nullptr && p.legacy_provider != nullptr;
  ERR_clear_error();
  return p;
}

Providers &TheProviders() {
  // Built once; the module is linked nodelete, so it lives for the process.
  static Providers providers = LoadProviders();
  return providers;
}

// A per-name cache of fetched algorithm objects, owned for the process. Each
// thread keeps its own copy of the answers it has had, so threads asking for
// algorithms by name at the same time do not queue on the shared map's lock.
template <typename T, T *(*Fetch)(OSSL_LIB_CTX *, const char *, const char *)>
class FetchCache {
 public:
  const T *Get(const char *name) {
    if (name == nullptr || *name == '\0') return nullptr;
    std::string key(name);
    for (char &c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    thread_local std::map<std::string, T *> known;
    auto mine = known.find(key);
    if (mine != known.end()) return mine->second;
    T *fetched = Shared(key, name);
    known.emplace(key, fetched);
    return fetched;
  }

 private:
  T *Shared(const std::string &key, const char *name) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    T *fetched = Fetch(LibCtx(), name, nullptr);
    ERR_clear_error();
    cache_.emplace(key, fetched);  // null is cached too: unknown stays unknown
    return fetched;
  }

  std::mutex lock_;
  std::map<std::string, T *> cache_;
};

FetchCache<EVP_MD, EVP_MD_fetch> &DigestCache() {
  static FetchCache<EVP_MD, EVP_MD_fetch> cache;
  return cache;
}

FetchCache<EVP_CIPHER, EVP_CIPHER_fetch> &CipherCache() {
  static FetchCache<EVP_CIPHER, EVP_CIPHER_fetch> cache;
  return cache;
}

// Every digest or cipher init and every reset takes and drops a reference on
// the algorithm it names, an atomic count on one cache line that threads
// working with the same algorithm at once would all write. So a thread that
// initialises often gets a lane: a library context of its own, from which it
// fetches its own copy of each digest and cipher it initialises. Lanes are
// never freed, since contexts a thread set up may outlive it and hold its
// copies; a thread that ends hands its lane to the next thread that needs
// one, which bounds them by the number of threads working at once. Lane
// copies stay inside the module: what a caller reads back from a context is
// the shared algorithm of that name.
class AlgorithmLane {
 public:
  // A new lane, or null when its library context does not come up.
  static AlgorithmLane *Create() {
    Providers providers = LoadProviders();
    AlgorithmLane *lane = providers.ok ? new (std::nothrow) AlgorithmLane(providers.libctx) : nullptr;
    if (lane == nullptr) OSSL_LIB_CTX_free(providers.libctx);  // nothing was fetched from it yet
    return lane;
  }

  // This lane's copy of an algorithm of the shared context; the shared one
  // itself when the lane cannot fetch it.
  const EVP_MD *Own(const EVP_MD *md) {
    return OwnCopy<EVP_MD, EVP_MD_fetch, EVP_MD_get0_name, EVP_MD_free>(digests_, md);
  }
  const EVP_CIPHER *Own(const EVP_CIPHER *cipher) {
    return OwnCopy<EVP_CIPHER, EVP_CIPHER_fetch, EVP_CIPHER_get0_name, EVP_CIPHER_free>(ciphers_, cipher);
  }

 private:
  template <typename T>
  using Copies = std::vector<std::pair<const T *, T *>>;  // shared algorithm -> this lane's fetch

  explicit AlgorithmLane(OSSL_LIB_CTX *libctx) : libctx_(libctx) {}

  template <typename T, T *(*Fetch)(OSSL_LIB_CTX *, const char *, const char *), const char *(*NameOf)(const T *),
            void (*Free)(T *)>
  const T *OwnCopy(Copies<T> &copies, const T *shared) {
    for (const auto &[known, own] : copies) {
      if (known == shared) return own != nullptr ? own : shared;
    }
    T *own = Fetch(libctx_, NameOf(shared), nullptr);
    ERR_clear_error();
    try {
      copies.emplace_back(shared, own);  // a failed fetch is kept too, so it is not retried
    } catch (const std::bad_alloc &) {
      Free(own);
      return shared;
    }
    return own != nullptr ? own : shared;
  }

  OSSL_LIB_CTX *libctx_;
  Copies<EVP_MD> digests_;
  Copies<EVP_CIPHER> ciphers_;
};

// Lanes whose threads have ended. Never destroyed, like the lanes.
struct IdleLanes {
  std::mutex lock;
  std::vector<AlgorithmLane *> lanes;

  static IdleLanes &Get() {
    static IdleLanes *idle = new IdleLanes;
    return *idle;
  }
};

// The calling thread's hold on a lane, taken after kInitsBeforeLane inits so
// threads that digest or encrypt now and then share the algorithms instead.
class ThreadLane {
 public:
  ~ThreadLane() {
    if (lane_ == nullptr) return;
    IdleLanes &idle = IdleLanes::Get();
    std::lock_guard<std::mutex> guard(idle.lock);
    try {
      idle.lanes.push_back(lane_);
    } catch (const std::bad_alloc &) {
      // Without room to keep it idle the lane stays unused, still alive.
    }
  }

  template <typename T>
  const T *Own(const T *shared) {
    if (lane_ == nullptr && ++inits_ == kInitsBeforeLane) lane_ = Take();
    return lane_ != nullptr ? lane_->Own(shared) : shared;
  }

 private:
  static constexpr unsigned kInitsBeforeLane = 64;

  static AlgorithmLane *Take() {
    IdleLanes &idle = IdleLanes::Get();
    {
      std::lock_guard<std::mutex> guard(idle.lock);
      if (!idle.lanes.empty()) {
        AlgorithmLane *lane = idle.lanes.back();
        idle.lanes.pop_back();
        return lane;
      }
    }
    return AlgorithmLane::Create();
  }

  AlgorithmLane *lane_ = nullptr;
  unsigned inits_ = 0;
};

ThreadLane &OwnLane() {
  thread_local ThreadLane lane;
  return lane;
}

// Copies text into a caller's buffer of length bytes: 0 when it fits, 1 when
// truncated (status set accordingly).
int CopyText(StatusRecord *status, const char *text, void *buffer, int length) {
  size_t n = strlen(text);
  char *out = static_cast<char *>(buffer);
  if (n < static_cast<size_t>(length)) {
    memcpy(out, text, n + 1);
    FillOk(status);
    return 0;
  }
  memcpy(out, text, static_cast<size_t>(length) - 1);
  out[length - 1] = '\0';
  FillStatus(status, kStatusWarning, kMinorNone, "Value has been truncated");
  return 1;
}

bool IntValueOf(const ZynModuleContext *mctx, int id, int32_t *value) {
  switch (id) {
    case kValueGeneration: *value = kThisGeneration.number; return true;
    case kValueFipsMode: *value = mctx->fips_mode ? 1 : 0; return true;
    case kValueEntryCount: *value = kThisGeneration.EntryCount(); return true;
    case kValueAttached: *value = mctx->attached ? 1 : 0; return true;
    case kValueSelfTest: *value = mctx->last_self_test; return true;
    case kValueVersionMajor: *value = kVersionMajor; return true;
    case kValueVersionMinor: *value = kVersionMinor; return true;
    default: return false;
  }
}

// The install directory this module file lies below: its directory without
// the generation's directory and the file's own folders. Empty when unknown.
std::string InstallDirOfModule() {
  Dl_info info{};
  char resolved[PATH_MAX];
  if (dladdr(reinterpret_cast<void *>(&InstallDirOfModule), &info) == 0 || info.dli_fname == nullptr ||
      realpath(info.dli_fname, resolved) == nullptr) {
    return {};
  }
  std::string dir(resolved);
  dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
  const std::string_view file(kThisGeneration.file);
  for (std::string_view suffix : {file.substr(0, file.rfind('/')), std::string_view(kThisGeneration.directory)}) {
    if (dir.ends_with(suffix)) dir.erase(dir.size() - suffix.size());
  }
  return dir;
}

const TableRow *Table() {
  static const std::array<TableRow, kThisGeneration.EntryCount()> table = [] {
    std::array<TableRow, kThisGeneration.EntryCount()> t{};
    t[kEntryUnused] = TableRow{"unused", nullptr};
#define ZYN_MODULE_ENTRY(number, fn)                   \
  static_assert(number <= kThisGeneration.last_entry); \
  t[number] = TableRow{#fn, reinterpret_cast<void *>(&fn)};
#include "module_table.inc"
#undef ZYN_MODULE_ENTRY
    return t;
  }();
  return table.data();
}

// Known-answer tests of the self-test entry.
bool Sha256Kat() {
  static const unsigned char kExpected[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                              0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                              0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  unsigned char out[32];
  size_t out_len = 0;
  return EVP_Q_digest(LibCtx(), "SHA256", nullptr, "abc", 3, out, &out_len) == 1 && out_len == 32 &&
         memcmp(out, kExpected, 32) == 0;
}

bool HmacKat() {  // RFC 4231 test case 1
  static const unsigned char kExpected[32] = {0xb0, 0x34, 0x4c, 0x61, 0xd8, 0xdb, 0x38, 0x53, 0x5c, 0xa8, 0xaf,
                                              0xce, 0xaf, 0x0b, 0xf1, 0x2b, 0x88, 0x1d, 0xc2, 0x00, 0xc9, 0x83,
                                              0x3d, 0xa7, 0x26, 0xe9, 0x37, 0x6c, 0x2e, 0x32, 0xcf, 0xf7};
  unsigned char key[20];
  memset(key, 0x0b, sizeof(key));
  unsigned char out[32];
  size_t out_len = 0;
  return EVP_Q_mac(LibCtx(), "HMAC", nullptr, "SHA256", nullptr, key, sizeof(key),
                   reinterpret_cast<const unsigned char *>("Hi There"), 8, out, sizeof(out), &out_len) != nullptr &&
         out_len == 32 && memcmp(out, kExpected, 32) == 0;
}

bool AesKat() {  // FIPS 197 appendix C.1
  static const unsigned char kPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  static const unsigned char kExpected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                              0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  const EVP_CIPHER *cipher = FetchCipher("AES-128-ECB");
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  unsigned char out[32];
  int len = 0;
  int fin = 0;
  bool ok = cipher != nullptr && ctx != nullptr && EVP_EncryptInit_ex2(ctx, cipher, key, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &len, kPlain, 16) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + len, &fin) == 1 && len + fin == 16 && memcmp(out, kExpected, 16) == 0;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

OSSL_LIB_CTX *LibCtx() { return TheProviders().libctx; }

bool InitLibCtx() { return TheProviders().ok; }

const EVP_MD *FetchDigest(const char *name) {
  const EVP_MD *md = DigestCache().Get(name);
  if (md != nullptr || name == nullptr) return md;
  // Names only OpenSSL's object table knows (aliases such as "RSA-SHA256"):
  // resolve to the digest's own name and fetch that.
  const EVP_MD *known = EVP_get_digestbyname(name);
  if (known == nullptr) return nullptr;
  const char *canonical = OBJ_nid2sn(EVP_MD_get_type(known));
  return canonical != nullptr && strcasecmp(canonical, name) != 0 ? DigestCache().Get(canonical) : nullptr;
}

const EVP_CIPHER *FetchCipher(const char *name) {
  const EVP_CIPHER *cipher = CipherCache().Get(name);
  if (cipher != nullptr || name == nullptr) return cipher;
  const EVP_CIPHER *known = EVP_get_cipherbyname(name);
  if (known == nullptr) return nullptr;
  const char *canonical = OBJ_nid2sn(EVP_CIPHER_get_nid(known));
  return canonical != nullptr && strcasecmp(canonical, name) != 0 ? CipherCache().Get(canonical) : nullptr;
}

const EVP_MD *FetchDigestByNid(int nid) {
  const char *name = OBJ_nid2sn(nid);
  return nid != NID_undef && name != nullptr ? FetchDigest(name) : nullptr;
}

bool IsOurProvider(const OSSL_PROVIDER *provider) {
  const Providers &p = TheProviders();
  return provider != nullptr && (provider == p.default_provider || provider == p.legacy_provider);
}

const EVP_MD *OurDigest(const EVP_MD *md) {
  if (md == nullptr || IsOurProvider(EVP_MD_get0_provider(md))) return md;
  return FetchDigest(EVP_MD_get0_name(md));
}

const EVP_MD *ThreadDigest(const EVP_MD *md) { return md != nullptr ? OwnLane().Own(md) : nullptr; }

const EVP_CIPHER *ThreadCipher(const EVP_CIPHER *cipher) { return cipher != nullptr ? OwnLane().Own(cipher) : nullptr; }

const EVP_CIPHER *OurCipher(const EVP_CIPHER *cipher) {
  if (cipher == nullptr || IsOurProvider(EVP_CIPHER_get0_provider(cipher))) return cipher;
  return FetchCipher(EVP_CIPHER_get0_name(cipher));
}

bool OsEntropy(unsigned char *buffer, size_t length) {
  if (buffer == nullptr) return length == 0;
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RunSelfTests() { return Sha256Kat() && HmacKat() && AesKat(); }

}  // namespace zyn::mod

using namespace zyn::mod;  // NOLINT: this file is the module core

namespace {

// The entry call: a new module context per call, null on failure.
void *LibInit(StatusRecord *status) {
  if (!zyn::mod::InitLibCtx()) {
    FillStatus(status, kStatusError, kMinorUnsupported, "OpenSSL providers could not be loaded");
    return nullptr;
  }
  auto *mctx = new (std::nothrow) ZynModuleContext;
  if (mctx == nullptr) {
    FillStatus(status, kStatusSystemError, kMinorNoMemory, "Malloc failed");
    return nullptr;
  }
  mctx->table = zyn::mod::Table();
  FillOk(&mctx->status);
  FillOk(status);
  return mctx;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void *ZYN_THIS_ENTRY_SYMBOL(void *, StatusRecord *status,
                                                                              const char *, void *, void *) {
  return LibInit(status);
}
static_assert(std::is_same_v<decltype(&ZYN_THIS_ENTRY_SYMBOL), EntryFunction>);

int Mod_GetStatus(ZynModuleContext *mctx, StatusRecord *status) {
  if (mctx == nullptr) return -2;
  std::lock_guard<std::mutex> guard(mctx->lock);
  if (status != nullptr) {
    *status = mctx->status;
    status->mode = mctx->fips_mode ? 1 : 0;
  }
  return mctx->status.major;
}

int Mod_SetValueEntry(ZynModuleContext *mctx, StatusRecord *status, int id, const void *value) {
  if (mctx == nullptr) return 2;
  const char *text = static_cast<const char *>(value);
  std::lock_guard<std::mutex> guard(mctx->lock);
  if (id == ZYN_VALUE_INSTALL_DIR) {
    if (text == nullptr || strlen(text) >= sizeof(mctx->install_dir)) {
      FillStatus(status, kStatusError, kMinorBadSize, "Parameter is too large");
      return 2;
    }
    snprintf(mctx->install_dir, sizeof(mctx->install_dir), "%s", text);
    FillOk(status);
    return 0;
  }
  if (id != ZYN_FIPS_APPROVED_MODE) {
    FillStatus(status, kStatusError, kMinorUnsupported, "Value identifier not supported by the module");
    return 2;
  }
  if (text != nullptr && strcasecmp(text, "on") == 0) {
    mctx->fips_mode = true;
  } else if (text != nullptr && strcasecmp(text, "off") == 0) {
    mctx->fips_mode = false;
  } else {
    FillStatus(status, kStatusError, kMinorBadArgument, "FIPS approved mode must be on or off");
    return 2;
  }
  FillOk(status);
  return 0;
}

int Mod_GetValue(ZynModuleContext *mctx, StatusRecord *status, int id, void *buffer, int length) {
  if (mctx == nullptr) return 2;
  if (buffer == nullptr || length <= 0) {
    FillStatus(status, kStatusError, kMinorBadArgument, "No buffer for the value");
    return 2;
  }
  std::lock_guard<std::mutex> guard(mctx->lock);
  if (id == ZYN_FIPS_APPROVED_MODE) return CopyText(status, mctx->fips_mode ? "on" : "off", buffer, length);
  if (id == ZYN_VALUE_VERSION) return CopyText(status, kVersionText, buffer, length);
  if (id == ZYN_VALUE_INSTALL_DIR) {
    if (mctx->install_dir[0] != '\0') return CopyText(status, mctx->install_dir, buffer, length);
    std::string dir = InstallDirOfModule();
    return CopyText(status, dir.c_str(), buffer, length);
  }
  int32_t number = 0;
  if (!IntValueOf(mctx, id, &number)) {
    FillStatus(status, kStatusError, kMinorUnsupported, "Value identifier not supported by the module");
    return 2;
  }
  if (length < static_cast<int>(sizeof(number))) {
    FillStatus(status, kStatusError, kMinorTooSmall, "Value does not meet the minimum size requirement");
    return -2;
  }
  memcpy(buffer, &number, sizeof(number));
  FillOk(status);
  return 0;
}

int Mod_AttachEntry(ZynModuleContext *mctx, StatusRecord *status) {
  if (mctx == nullptr) return -2;
  std::lock_guard<std::mutex> guard(mctx->lock);
  mctx->attached = true;
  FillOk(&mctx->status);
  FillOk(status);
  return 1;
}

int Mod_CleanupEntry(ZynModuleContext *mctx, StatusRecord *status) {
  if (mctx == nullptr) {
    FillStatus(status, kStatusError, kMinorNotInitialized, "Module context is not initialized");
    return 2;
  }
  delete mctx;
  FillOk(status);
  return 1;
}

int Mod_SelfTest(ZynModuleContext *mctx, StatusRecord *status) {
  if (mctx == nullptr) return -2;
  bool passed = zyn::mod::RunSelfTests();
  std::lock_guard<std::mutex> guard(mctx->lock);
  mctx->last_self_test = passed ? 1 : 0;
  if (passed) {
    FillOk(&mctx->status);
  } else {
    FillStatus(&mctx->status, kStatusError, kMinorSelfTestFailed, "Known-answer self-test failed");
  }
  if (status != nullptr) {
    status->major = mctx->status.major;
    status->minor = mctx->status.minor;
    memcpy(status->description, mctx->status.description, sizeof(status->description));
  }
  return passed ? 1 : 0;
}

// Seed material straight from the operating system; the status tells whether
// the buffer was filled.
static void FillSeed(StatusRecord *status, int length, unsigned char *buffer) {
  if (length < 0 || (buffer == nullptr && length > 0)) {
    FillStatus(status, kStatusError, kMinorBadArgument, "Invalid seed buffer");
    return;
  }
  if (!zyn::mod::OsEntropy(buffer, static_cast<size_t>(length))) {
    FillStatus(status, kStatusSystemError, errno, "The entropy source failed");
    return;
  }
  FillOk(status);
}

#ifdef ZYN_LEGACY_MODULE
void Mod_GenerateRandomSeed(StatusRecord *status, int length, unsigned char *buffer) {
  FillSeed(status, length, buffer);
}
#else
void Mod_GenerateRandomSeed(ZynModuleContext *, StatusRecord *status, int length, unsigned char *buffer) {
  FillSeed(status, length, buffer);
}
#endif
