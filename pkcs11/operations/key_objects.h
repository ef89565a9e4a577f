// New key objects for generation, unwrapping and derivation: the caller's
// template checked against the key's attribute table, what generation itself
// settles, and registration with the session or the token (saved in the
// keystore before the call answers).
#pragma once

#include <cstddef>

#include "objects/records.h"
#include "operations/op_common.h"

// The role of the object being built; it chooses the attribute table.
enum class KeyRole { kSecret, kPublic, kPrivate, kDomain, kTypeFromTemplate };

// NewKeyObjectFromTemplate builds a not yet registered object for a key of
// key_type in role (kTypeFromTemplate: the template's CKA_KEY_TYPE) from the
// caller's template: every entry must be allowed at generation, required
// attributes must be there (not for kTypeFromTemplate: derivation settles
// the value), a generated key takes no template value of what generation
// settles, CKA_LOCAL starts TRUE and CKA_CLASS and CKA_KEY_TYPE are set.
// A key type without a table, a CKA_KEY_TYPE or CKA_CLASS that contradicts
// the role, or any other template fault is CKR_TEMPLATE_INCONSISTENT (or the
// template checks' own answer); nothing is left on failure.
CK_RV NewKeyObjectFromTemplate(const ObjectContext *ctx, const CK_ATTRIBUTE *templ, CK_ULONG count,
                               CK_KEY_TYPE key_type, KeyRole role, ObjectRecord **out);

// SettleGeneratedKey completes a key the token made with the defaults of
// its class and what generation settles (NewKeyObjectFromTemplate took no
// template value of those): CKA_LOCAL TRUE, CKA_KEY_GEN_MECHANISM, and
// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE from the key's CKA_SENSITIVE
// and CKA_EXTRACTABLE. CompleteObject's answer on failure.
CK_RV SettleGeneratedKey(ObjectRecord *object, CK_MECHANISM_TYPE mechanism);

// SetSecretValue stores a secret key's CKA_VALUE and, where the key's
// attribute table has one, a CKA_VALUE_LEN that tells its real length.
void SetSecretValue(ObjectRecord *object, const void *value, size_t length);

// SetUlongAttribute sets an 8-byte CK_ULONG attribute.
void SetUlongAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, CK_ULONG value);

// KeyTemplateMatches*: every entry of the array attribute `type` of key (a
// CKA_WRAP_TEMPLATE or CKA_UNWRAP_TEMPLATE) is matched, by type, length and
// value, by an attribute of target or an entry of templ. A key without the
// attribute matches anything; one whose stored array does not carry its
// values matches nothing.
bool KeyTemplateMatchesObject(ObjectRecord *key, CK_ATTRIBUTE_TYPE type, ObjectRecord *target);
bool KeyTemplateMatchesEntries(ObjectRecord *key, CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE *templ, CK_ULONG count);

// KeyObject owns a new object until it is registered.
class KeyObject {
 public:
  KeyObject() = default;
  ~KeyObject() { ObjectRelease(object_); }
  KeyObject(const KeyObject &) = delete;
  KeyObject &operator=(const KeyObject &) = delete;
  ObjectRecord *get() const { return object_; }
  ObjectRecord **out() { return &object_; }
  ObjectRecord *release() {
    ObjectRecord *o = object_;
    object_ = nullptr;
    return o;
  }

 private:
  ObjectRecord *object_ = nullptr;
};

// RegisterKeys links new objects with their owners (token or session) under
// the slot mutex and saves the token's objects before answering; handles get
// the new handles on success and stay 0 on failure, when no object remains.
// The objects are taken over in every case.
CK_RV RegisterKeys(const OperationScope &scope, KeyObject *const *objects, CK_OBJECT_HANDLE *handles, size_t count);
