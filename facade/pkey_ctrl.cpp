// The two generic key-context controls, written by hand so that requests the
// OpenSSL 3.0 underneath the modules crashes on are refused before routing.
#include "export.h"
#include "facade_context.h"
#include "zyn_thunks.h"

namespace {

// OpenSSL's values, which the public header does not repeat.
constexpr int kAnyKeyType = -1;
constexpr int kPkeyDh = 28;                  // EVP_PKEY_DH
constexpr int kPkeyDhx = 920;                // EVP_PKEY_DHX
constexpr int kDhParamgenType = 0x1000 + 5;  // EVP_PKEY_CTRL_DH_PARAMGEN_TYPE

// OpenSSL 3.0 translates the DH parameter-generation-type control into a text
// parameter read from p2, so the documented call (the type in p1, p2 null)
// dereferences a null pointer. Named for DH, the request is refused whatever
// p2 holds; for any key type, with p2 null, where every key type's use of
// this command number needs a pointer anyway.
bool CrashesOpenSsl(int keytype, int cmd, const void *p2) {
  if (cmd != kDhParamgenType) return false;
  return keytype == kPkeyDh || keytype == kPkeyDhx || (keytype == kAnyKeyType && p2 == nullptr);
}

}  // namespace

ZYN_API int ZYN_EVP_PKEY_CTX_ctrl(FacadeContext *zyn, EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, int p1,
                                  void *p2) {
  if (CrashesOpenSsl(keytype, cmd, p2)) return -2;
  return RouteEither(zyn, -2, &Thunk_EVP_PKEY_CTX_ctrl<NewModuleTraits>, &Thunk_EVP_PKEY_CTX_ctrl<LegacyModuleTraits>,
                     ctx, keytype, optype, cmd, p1, p2);
}

// OpenSSL reads both texts without checking them for null.
ZYN_API int ZYN_EVP_PKEY_CTX_ctrl_str(FacadeContext *zyn, EVP_PKEY_CTX *ctx, const char *type, const char *value) {
  if (type == nullptr || value == nullptr) return -2;
  return RouteNew(zyn, -2, -3, &Thunk_EVP_PKEY_CTX_ctrl_str<NewModuleTraits>, ctx, type, value);
}
