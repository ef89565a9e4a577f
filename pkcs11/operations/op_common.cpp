/*
 * Opens a cryptographic call on a session, and finds and prepares the mechanism and key it works
 * with. An OperationScope comes first, because the other steps reach the slot, its library context
 * and the session's operation state through it, under the session's operation lock. The key then
 * goes one of two ways: asymmetric keys are converted to a library key, which is cached per
 * session and recognised by a fingerprint of the attributes, while secret keys are copied out as
 * bytes and fitted to a cipher.
 */
#include "operations/op_common.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <utility>

#include "objects/management.h"
#include "operations/key_convert.h"

OperationScope::OperationScope(CK_SESSION_HANDLE handle, bool check_login) : scope_(handle), rv_(scope_.rv()) {
  if (rv_ != CKR_OK) return;
  // The mutex belongs to the session, so it can be taken only once the handle has resolved.
  // locked_ lets the destructor unlock after the later refusals too, but not after a bad handle.
  pthread_mutex_lock(&scope_.session().operations);
  locked_ = true;
  const SlotRecord &s = scope_.slot();
  if (s.ctx == nullptr) {
    rv_ = CKR_DEVICE_ERROR;
    return;
  }
  if (check_login && (s.tokenInfo.flags & CKF_LOGIN_REQUIRED) && !s.userLoggedIn && !s.soLoggedIn) {
    rv_ = CKR_USER_NOT_LOGGED_IN;
  }
}

OperationScope::~OperationScope() {
  if (locked_) pthread_mutex_unlock(&scope_.session().operations);
}

CK_RV LookupMechanism(const OperationScope &scope, const CK_MECHANISM *mechanism) {
  const SlotRecord &slot = scope.slot();
  OperationContext &op = scope.op();
  // The result is stored even when it is null, so a failed lookup also clears the mechanism of an
  // earlier operation.
  op.mechanism =
      mechanism == nullptr ? nullptr : MechanismFind(slot.mechanismTable, slot.mechanismCount, mechanism->mechanism);
  return op.mechanism != nullptr ? CKR_OK : CKR_MECHANISM_INVALID;
}

ObjectRecord *SessionKey(const OperationScope &scope, ObjectRecord *key) {
  const ObjectContext objects = scope.Objects();
  // A private key is used only while the user is logged in.
  if (!ObjectAccessible(&objects, key)) return nullptr;
  const bool linked = ObjectLinkedIn(key, objects.session_objects) || ObjectLinkedIn(key, objects.token_objects);
  return linked ? key : nullptr;
}

namespace {

// The attributes a key conversion reads; the fingerprint holds them all.
bool IsKeyAttribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_PRIME:
    case CKA_SUBPRIME:
    case CKA_BASE:
    case CKA_VALUE:
    case CKA_VALUE_BITS:
    case CKA_EC_PARAMS:
    case CKA_EC_POINT: return true;
    default: return false;
  }
}

// Fingerprint: type, length and value of every key attribute, in list order.
struct FingerprintWrite {
  uint8_t *out;  // null: only count
  size_t capacity, used;
  bool overflow;
};

// Runs in both passes, so counting and writing share one size formula. With 8-byte type and length
// fields, a 256-byte modulus takes 8 + 8 + 256 = 272 bytes.
bool AppendKeyAttribute(void *item, void *arg) {
  const auto *attribute = static_cast<const AttributeRecord *>(item);
  auto *w = static_cast<FingerprintWrite *>(arg);
  if (!IsKeyAttribute(attribute->type)) return true;
  const size_t need = sizeof(attribute->type) + sizeof(attribute->length) + attribute->length;
  if (w->out != nullptr) {
    if (w->used + need > w->capacity) {
      w->overflow = true;
      return false;
    }
    memcpy(w->out + w->used, &attribute->type, sizeof(attribute->type));
    memcpy(w->out + w->used + sizeof(attribute->type), &attribute->length, sizeof(attribute->length));
    if (attribute->length != 0)
      memcpy(w->out + w->used + need - attribute->length, attribute->value, attribute->length);
  }
  w->used += need;
  return true;
}

// KeyFingerprint; false when the attributes changed between the two passes.
bool KeyFingerprint(ObjectRecord *key, zyn::SecretBytes *out) {
  FingerprintWrite count{nullptr, 0, 0, false};
  LListVisit(&key->attributes, AppendKeyAttribute, &count);
  if (!out->Resize(count.used) || out->data() == nullptr) return false;
  FingerprintWrite write{out->data(), out->size(), 0, false};
  LListVisit(&key->attributes, AppendKeyAttribute, &write);
  // A list that shrank between the passes does not overflow, so the exact size is compared as
  // well.
  return !write.overflow && write.used == out->size();
}

}  // namespace

bool UseSessionKey(const OperationScope &scope, ObjectRecord *key) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  KeyCache &cache = op.key_cache;
  zyn::SecretBytes fingerprint;
  const bool known = KeyFingerprint(key, &fingerprint);
  // The lengths are compared first, so the byte comparison stays inside both buffers.
  if (known && cache.pkey != nullptr && cache.fingerprint_len == fingerprint.size() &&
      zyn::ConstantTimeEqual(cache.fingerprint, fingerprint.data(), fingerprint.size())) {
    op.pkey = cache.pkey;
    op.pkey_borrowed = 1;
    return true;
  }
  // Conversion comes before the cache is dropped, so a key that does not convert leaves the cached
  // one in place.
  EVP_PKEY *pkey = ObjectToLibraryKey(ctx, key);
  if (pkey == nullptr) return false;
  KeyCacheDrop(ctx, &cache);
  auto *copy = known ? static_cast<uint8_t *>(malloc(fingerprint.size())) : nullptr;
  if (copy == nullptr) {
    op.pkey = pkey;  // not cached: the operation owns it
    return true;
  }
  memcpy(copy, fingerprint.data(), fingerprint.size());
  // Replacing the whole record also clears the remembered order length, which belonged to the
  // previous key.
  cache = KeyCache{pkey, copy, fingerprint.size(), 0};
  op.pkey = pkey;
  op.pkey_borrowed = 1;
  return true;
}

bool KeyValue(ObjectRecord *key, zyn::SecretBytes *value, bool use_value_len) {
  bool found = ObjectReadAttribute(
      key, CKA_VALUE,
      [](const AttributeRecord *attribute, void *arg) {
        auto *bytes = static_cast<zyn::SecretBytes *>(arg);
        if (!bytes->Resize(attribute->length)) return false;
        if (attribute->length != 0) memcpy(bytes->data(), attribute->value, attribute->length);
        return true;
      },
      value);
  if (!found) return false;
  if (!use_value_len) return true;
  CK_ULONG declared = 0;
  // The declared length can only shorten: 32 stored bytes with a declared 16 give the first 16,
  // while a declared 40 changes nothing.
  if (ObjectGetUlong(key, CKA_VALUE_LEN, &declared) && declared < value->size()) {
    zyn::SecretBytes shorter(declared);
    if (declared != 0 && shorter.data() == nullptr) return false;
    if (declared != 0) memcpy(shorter.data(), value->data(), declared);
    *value = std::move(shorter);
  }
  return true;
}

const void *MechanismParam(const CK_MECHANISM *mechanism, size_t size) {
  if (mechanism == nullptr || mechanism->pParameter == nullptr || mechanism->ulParameterLen < size) return nullptr;
  return mechanism->pParameter;
}

const EVP_CIPHER *CipherByKeyLength(FacadeContext *ctx, const char *pattern, size_t key_len) {
  // A 24-byte key turns "AES-%u-CBC" into "AES-192-CBC"; other lengths would form names of no such
  // cipher.
  if (key_len != 16 && key_len != 24 && key_len != 32) return nullptr;
  char name[32];
  snprintf(name, sizeof(name), pattern, static_cast<unsigned>(key_len * 8));
  return ZYN_EVP_get_cipherbyname(ctx, name);
}

CK_RV CipherKey(FacadeContext *ctx, const EVP_CIPHER *cipher, zyn::SecretBytes *key) {
  int needed = ZYN_EVP_CIPHER_key_length(ctx, cipher);
  if (needed <= 0) return CKR_FUNCTION_FAILED;
  // The block size of 8 in the expansion test below keeps a 16-byte key from being stretched for
  // AES-192, which also wants 24 bytes but has 16-byte blocks.
  const size_t want = static_cast<size_t>(needed);
  if (key->size() >= want) return CKR_OK;
  // A two-key triple-DES key (K1 K2) is used as K1 K2 K1.
  if (want == 24 && key->size() == 16 && ZYN_EVP_CIPHER_block_size(ctx, cipher) == 8) {
    zyn::SecretBytes three(24);
    if (three.data() == nullptr) return CKR_HOST_MEMORY;
    memcpy(three.data(), key->data(), 16);
    memcpy(three.data() + 16, key->data(), 8);
    *key = std::move(three);
    return CKR_OK;
  }
  return CKR_KEY_SIZE_RANGE;
}
