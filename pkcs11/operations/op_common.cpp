#include "operations/op_common.h"

#include <cstdio>
#include <cstring>
#include <utility>

OperationScope::OperationScope(CK_SESSION_HANDLE handle, bool check_login) : scope_(handle), rv_(scope_.rv()) {
  if (rv_ != CKR_OK) return;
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
  op.mechanism = mechanism == nullptr ? nullptr
                                      : MechanismFind(slot.mechanismTable, slot.mechanismCount, mechanism->mechanism);
  return op.mechanism != nullptr ? CKR_OK : CKR_MECHANISM_INVALID;
}

ObjectRecord *SessionKey(const OperationScope &scope, CK_OBJECT_HANDLE handle) {
  ObjectRecord *key = ObjectFromHandle(handle);
  if (key == nullptr) return nullptr;
  if (LListFind(&scope.session().objects, key) != nullptr) return key;
  if (LListFind(&scope.slot().tokenObjects, key) != nullptr) return key;
  return nullptr;
}

bool KeyValue(ObjectRecord *key, zyn::SecretBytes *value, bool use_value_len) {
  bool found = ObjectReadAttribute(key, CKA_VALUE, [](const AttributeRecord *attribute, void *arg) {
    auto *bytes = static_cast<zyn::SecretBytes *>(arg);
    if (!bytes->Resize(attribute->length)) return false;
    if (attribute->length != 0) memcpy(bytes->data(), attribute->value, attribute->length);
    return true;
  }, value);
  if (!found) return false;
  if (!use_value_len) return true;
  CK_ULONG declared = 0;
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
  if (key_len != 16 && key_len != 24 && key_len != 32) return nullptr;
  char name[32];
  snprintf(name, sizeof(name), pattern, static_cast<unsigned>(key_len * 8));
  return ZYN_EVP_get_cipherbyname(ctx, name);
}

CK_RV CipherKey(FacadeContext *ctx, const EVP_CIPHER *cipher, zyn::SecretBytes *key) {
  int needed = ZYN_EVP_CIPHER_key_length(ctx, cipher);
  if (needed <= 0) return CKR_FUNCTION_FAILED;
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
