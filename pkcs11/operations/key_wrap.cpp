/*
 * Turns a key object into wrapped bytes, and wrapped bytes back into a key object. Wrapping checks
 * the attributes of both keys, turns the target into plain bytes and encrypts these with either
 * AES key wrap or the session's one-shot cipher. Unwrapping checks the template, decrypts into a
 * secret buffer, builds an object from the template, adds the recovered material and registers it
 * last, so a failure on the way gives out no handle. The cipher route keeps its state in the
 * scope's operation, which has to be initialised before the one-shot call.
 */
#include "operations/key_wrap.h"

#include <climits>
#include <cstring>
#include <utility>

#include "objects/attribute_rules.h"
#include "objects/object_defaults.h"
#include "operations/cipher.h"
#include "operations/key_convert.h"
#include "operations/key_objects.h"
#include "operations/keygen.h"
#include "operations/library_object.h"

namespace {

using namespace key_slots;

// AES key wrap of SP 800-38F (RFC 3394) and its padded form (RFC 5649).
constexpr CK_MECHANISM_TYPE kAesKeyWrap = 0x2109, kAesKeyWrapPad = 0x210A;
// The algorithm flag and the direction flag are or-ed together: a padded wrap passes 8 | 1 = 9, a
// plain unwrap passes 4 alone.
constexpr int kKwFlag = 4, kKwpFlag = 8, kKwWrap = 1;
// A 17-byte input in the padded form becomes 24 + 8 = 32 bytes, 15 more than came in, so 16 spare
// bytes cover every input length.
constexpr size_t kKwOverhead = 16;  // at most: KWP pads to 8 bytes and adds 8

// Shorten keeps the first length bytes of a buffer (Resize would clear it).
bool Shorten(zyn::SecretBytes *bytes, size_t length) {
  // A length at or above the present size succeeds without change, so this never grows a buffer.
  if (length >= bytes->size()) return true;
  // The kept bytes go to a second buffer that is moved in at the end; if it cannot be had, the
  // caller's buffer is still whole.
  zyn::SecretBytes shorter;
  if (!shorter.Resize(length)) return false;
  if (length != 0) memcpy(shorter.data(), bytes->data(), length);
  *bytes = std::move(shorter);
  return true;
}

// Null answers false, so WrapKey can ask this before its own null check. A true answer also means
// that the slot's mechanism table need not list the mechanism.
bool IsAesKeyWrap(const CK_MECHANISM *mechanism) {
  return mechanism != nullptr && (mechanism->mechanism == kAesKeyWrap || mechanism->mechanism == kAesKeyWrapPad);
}

// AesKeyWrap wraps (or unwraps) in with the AES key's value into a buffer of
// at most in_len + 16 bytes; the output-length protocol is the caller's.
CK_RV AesKeyWrap(FacadeContext *ctx, const CK_MECHANISM *mechanism, ObjectRecord *key, const zyn::SecretBytes &in,
                 bool wrap, zyn::SecretBytes *out) {
  CK_ULONG key_type = 0;
  zyn::SecretBytes value;
  // A key of another type and an AES key whose value cannot be read get the same answer.
  if (!ObjectGetUlong(key, CKA_KEY_TYPE, &key_type) || key_type != CKK_AES || !KeyValue(key, &value)) {
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if (value.size() != 16 && value.size() != 24 && value.size() != 32) return CKR_KEY_SIZE_RANGE;
  // Testing by subtraction cannot wrap around, and it keeps in.size() + 16 within the range of an
  // int.
  if (in.size() > INT_MAX - kKwOverhead || !out->Resize(in.size() + kKwOverhead)) return CKR_HOST_MEMORY;
  int flags = (mechanism->mechanism == kAesKeyWrap ? kKwFlag : kKwpFlag) | (wrap ? kKwWrap : 0);
  // Holds the buffer's full size going in; afterwards it is taken as the number of bytes made, to
  // which Shorten cuts the buffer.
  size_t out_len = out->size();
  // The key length is passed in bits: a 32-byte value gives 256.
  if (ZYN_SP800_38F_KW(ctx, in.data(), in.size(), out->data(), &out_len, value.data(),
                       static_cast<int>(value.size() * 8), flags) != 1) {
    // One failure has two readings. When wrapping, the input is blamed, as the unpadded form takes
    // only multiples of 8 bytes from 16 up; when unwrapping, the wrapped bytes did not pass the
    // integrity check or had a wrong length.
    return wrap ? CKR_DATA_LEN_RANGE : CKR_WRAPPED_KEY_INVALID;
  }
  return Shorten(out, out_len) ? CKR_OK : CKR_HOST_MEMORY;
}

// CopyOutBytes answers the PKCS#11 output-length protocol for bytes already made.
CK_RV CopyOutBytes(const zyn::SecretBytes &bytes, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  // The caller's room must be read before the next line overwrites it with the needed size. For 40
  // bytes and a room of 32, *out_len becomes 40 and the answer is CKR_BUFFER_TOO_SMALL, so the
  // caller knows what to bring next time.
  const CK_ULONG room = *out_len;
  *out_len = bytes.size();
  if (out == nullptr) return CKR_OK;
  if (room < bytes.size()) return CKR_BUFFER_TOO_SMALL;
  memcpy(out, bytes.data(), bytes.size());
  return CKR_OK;
}

// Pkcs8Of encodes a private key object as a DER PrivateKeyInfo.
CK_RV Pkcs8Of(FacadeContext *ctx, ObjectRecord *key, zyn::SecretBytes *der) {
  CK_ULONG key_type = 0;
  // The key types from RSA (0) to X9.42 DH (4) are the ones let through, so one comparison turns
  // away every higher number.
  if (!ObjectGetUlong(key, CKA_KEY_TYPE, &key_type) || key_type > CKK_X9_42_DH) return CKR_KEY_HANDLE_INVALID;
  // Asked with no key, before one is built: an answer of -3 is reported as a matter of the
  // mechanism, not of the key.
  if (ZYN_i2d_PKCS8_PRIV_KEY_INFO(ctx, nullptr, nullptr) == -3) return CKR_MECHANISM_INVALID;
  OwnedPkey pkey(ctx, ObjectToLibraryKey(ctx, key));
  if (!pkey) return CKR_KEY_HANDLE_INVALID;
  OwnedPkcs8 info(ctx, ZYN_EVP_PKEY2PKCS8(ctx, pkey.get()));
  if (!info) return CKR_KEY_HANDLE_INVALID;
  // With a null output the encoder only measures. The second call writes and must give the same
  // length, or the encoding is not used.
  int length = ZYN_i2d_PKCS8_PRIV_KEY_INFO(ctx, info.get(), nullptr);
  if (length <= 0) return CKR_FUNCTION_FAILED;
  if (!der->Resize(static_cast<size_t>(length))) return CKR_FUNCTION_FAILED;
  // The encoder moves the pointer it is given past the written bytes, so it gets a copy and der
  // keeps its start.
  unsigned char *cursor = der->data();
  return ZYN_i2d_PKCS8_PRIV_KEY_INFO(ctx, info.get(), &cursor) == length ? CKR_OK : CKR_FUNCTION_FAILED;
}

// WrapPlaintext is what a key is wrapped as: a secret key's value or a
// private key's PKCS #8 encoding.
CK_RV WrapPlaintext(FacadeContext *ctx, ObjectRecord *key, zyn::SecretBytes *plain) {
  CK_ULONG cls = 0;
  if (!ObjectGetUlong(key, CKA_CLASS, &cls)) return CKR_KEY_HANDLE_INVALID;
  // Only secret and private keys have a form to be wrapped in; public keys and other objects end
  // in the same answer as an object without a class.
  if (cls == CKO_SECRET_KEY) return KeyValue(key, plain) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
  if (cls == CKO_PRIVATE_KEY) return Pkcs8Of(ctx, key, plain);
  return CKR_KEY_HANDLE_INVALID;
}

// Cipher runs the token's one-shot encryption or decryption of in with key
// (CipherInitWithKey, then CipherOneShot); out_len follows the PKCS#11
// protocol, and with out null only the length is asked.
CK_RV Cipher(const OperationScope &scope, const CK_MECHANISM *mechanism, ObjectRecord *key, const zyn::SecretBytes &in,
             bool encrypt, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  // Initialisation leaves the operation in the scope. After a length query with out null, Decrypt
  // relies on this and calls CipherOneShot again without a new initialisation.
  if (CK_RV rv = CipherInitWithKey(scope, mechanism, key, encrypt); rv != CKR_OK) return rv;
  return CipherOneShot(scope, in.data(), in.size(), out, out_len, encrypt);
}

// ---- Unwrapping: the key material of the recovered plaintext ----

CK_RV SetDsaPrivateAttributes(FacadeContext *ctx, ObjectRecord *object, DSA *dsa) {
  constexpr struct {
    CK_ATTRIBUTE_TYPE type;
    int slot;
  } kParts[] = {{CKA_PRIME, kDsaP}, {CKA_SUBPRIME, kDsaQ}, {CKA_BASE, kDsaG}, {CKA_VALUE, kDsaPrivate}};
  // All four numbers are checked before the first is stored, so a key with a part missing leaves
  // none of them on the object.
  for (const auto &part : kParts) {
    if (KeyComponent(dsa, part.slot) == nullptr) return CKR_WRAPPED_KEY_INVALID;
  }
  for (const auto &part : kParts) SetAttributeFromBignum(ctx, object, part.type, KeyComponent(dsa, part.slot));
  return CKR_OK;
}

// Library key ids of the kinds a PKCS #8 key can be, with the key type each is.
struct Pkcs8Kind {
  int id;
  CK_KEY_TYPE key_type;
};
// Several ids can lead to one key type: 66, 67, 70, 113 and 116 all give CKK_DSA. An id that is
// not listed is answered with CKR_WRAPPED_KEY_INVALID.
constexpr Pkcs8Kind kPkcs8Kinds[] = {{6, CKK_RSA},  {19, CKK_RSA},  {28, CKK_DH},   {66, CKK_DSA}, {67, CKK_DSA},
                                     {70, CKK_DSA}, {113, CKK_DSA}, {116, CKK_DSA}, {408, CKK_EC}};

CK_RV SetKeyFromPkey(FacadeContext *ctx, ObjectRecord *object, EVP_PKEY *pkey, CK_KEY_TYPE key_type) {
  switch (key_type) {
    case CKK_RSA: {
      // The get1 calls give a reference of their own, which the Owned wrapper drops at the end of
      // the case; pkey stays with the caller.
      OwnedRsa rsa(ctx, ZYN_EVP_PKEY_get1_RSA(ctx, pkey));
      return SetRsaPrivateAttributes(ctx, object, rsa.get()) == 1 ? CKR_OK : CKR_WRAPPED_KEY_INVALID;
    }
    case CKK_DH: {
      OwnedDh dh(ctx, ZYN_EVP_PKEY_get1_DH(ctx, pkey));
      return SetDhPrivateAttributes(ctx, object, dh.get()) == 1 ? CKR_OK : CKR_WRAPPED_KEY_INVALID;
    }
    case CKK_DSA: {
      OwnedDsa dsa(ctx, ZYN_EVP_PKEY_get1_DSA(ctx, pkey));
      return dsa ? SetDsaPrivateAttributes(ctx, object, dsa.get()) : CKR_WRAPPED_KEY_INVALID;
    }
    // Only CKK_EC arrives here, as kPkcs8Kinds names no key type besides it and the three above.
    default: {
      OwnedEcKey ec(ctx, ZYN_EVP_PKEY_get1_EC_KEY(ctx, pkey));
      // This setter answers a CK_RV, whereas the RSA and DH setters answer 1 for success; the
      // tests cannot be swapped.
      return ec && SetEcPrivateAttributes(ctx, object, ec.get()) == CKR_OK ? CKR_OK : CKR_WRAPPED_KEY_INVALID;
    }
  }
}

// SetPrivateKeyFromPkcs8 decodes a PrivateKeyInfo into the object's key
// attributes; the key inside must be of the key type the template names.
CK_RV SetPrivateKeyFromPkcs8(FacadeContext *ctx, ObjectRecord *object, const zyn::SecretBytes &der) {
  // The decoder takes its length as a long, so the size is bounded before the cast below.
  if (der.size() == 0 || der.size() > LONG_MAX) return CKR_WRAPPED_KEY_INVALID;
  const unsigned char *cursor = der.data();
  OwnedPkcs8 info(ctx, ZYN_d2i_PKCS8_PRIV_KEY_INFO(ctx, nullptr, &cursor, static_cast<long>(der.size())));
  if (!info) return CKR_WRAPPED_KEY_INVALID;
  OwnedPkey pkey(ctx, ZYN_EVP_PKCS82PKEY(ctx, info.get()));
  if (!pkey) return CKR_WRAPPED_KEY_INVALID;
  const int id = ZYN_EVP_PKEY_id(ctx, pkey.get());
  CK_ULONG key_type = 0;
  ObjectGetUlong(object, CKA_KEY_TYPE, &key_type);
  for (const Pkcs8Kind &kind : kPkcs8Kinds) {
    if (kind.id != id) continue;
    // A recovered key with id 408 under a template that says CKK_RSA stops here, before any key
    // attribute is stored.
    if (kind.key_type != key_type) return CKR_TEMPLATE_INCONSISTENT;
    return SetKeyFromPkey(ctx, object, pkey.get(), kind.key_type);
  }
  return CKR_WRAPPED_KEY_INVALID;
}

// UnwrapTemplateClass reads the template's CKA_CLASS; the template must name one.
CK_RV UnwrapTemplateClass(const CK_ATTRIBUTE *templ, CK_ULONG count, CK_OBJECT_CLASS *cls) {
  for (CK_ULONG i = 0; i < count; i++) {
    if (templ[i].type != CKA_CLASS) continue;
    // The length is checked before the copy, so exactly one CK_ULONG is read; memcpy also spares
    // the caller's pointer any alignment demand. The first CKA_CLASS entry decides.
    if (templ[i].pValue == nullptr || templ[i].ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
    memcpy(cls, templ[i].pValue, sizeof(CK_ULONG));
    return CKR_OK;
  }
  return CKR_TEMPLATE_INCOMPLETE;
}

// Tells whether an entry is present, whatever its value. NewUnwrappedKey thus keeps an explicit
// CKA_EXTRACTABLE of FALSE and fills in TRUE just where the caller said nothing.
bool TemplateGives(const CK_ATTRIBUTE *templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; i < count; i++) {
    if (templ[i].type == type) return true;
  }
  return false;
}

// NewUnwrappedKey builds the object of the template and puts the recovered
// key material in it. An unwrapped key was known outside the token: never
// always sensitive nor never extractable, extractable unless the template
// says otherwise, not local.
CK_RV NewUnwrappedKey(const OperationScope &scope, const zyn::SecretBytes &plain, const CK_ATTRIBUTE *templ,
                      CK_ULONG count, KeyObject *key) {
  CK_OBJECT_CLASS cls = 0;
  if (count == 0 || templ == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  if (CK_RV rv = UnwrapTemplateClass(templ, count, &cls); rv != CKR_OK) return rv;
  if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) return CKR_KEY_HANDLE_INVALID;
  // The value may come from the wrapped bytes alone.
  if (TemplateGives(templ, count, CKA_VALUE)) return CKR_TEMPLATE_INCONSISTENT;
  const ObjectContext ctx = scope.Objects();
  CK_RV rv = NewObjectFromTemplate(&ctx, templ, count, key->out());
  if (rv != CKR_OK) return rv == CKR_ATTRIBUTE_VALUE_INVALID ? CKR_TEMPLATE_INCONSISTENT : rv;
  ObjectRecord *object = key->get();
  if (ObjectTemplateIndex(object) < 0) return CKR_TEMPLATE_INCONSISTENT;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  // These are set after the template was applied, so they replace whatever the caller gave for
  // them.
  SetObjectAttribute(object, CKA_ALWAYS_SENSITIVE, &no, 1);
  SetObjectAttribute(object, CKA_NEVER_EXTRACTABLE, &no, 1);
  SetObjectAttribute(object, CKA_LOCAL, &no, 1);
  if (!TemplateGives(templ, count, CKA_EXTRACTABLE)) SetObjectAttribute(object, CKA_EXTRACTABLE, &yes, 1);
  if (cls == CKO_SECRET_KEY) {
    SetSecretValue(object, plain.data(), plain.size());
  } else if (CK_RV rv = SetPrivateKeyFromPkcs8(scope.ctx(), object, plain); rv != CKR_OK) {
    return rv;
  }
  // Completion comes last, when the key material is in place. On an earlier return the caller's
  // KeyObject still owns the half-built object and releases it.
  return CompleteObject(object, ObjectOrigin::kCreated);
}

// Decrypt recovers the wrapped bytes with the unwrapping key.
CK_RV Decrypt(const OperationScope &scope, const CK_MECHANISM *mechanism, ObjectRecord *key, const CK_BYTE *wrapped,
              CK_ULONG wrapped_len, zyn::SecretBytes *plain) {
  zyn::SecretBytes in;
  if (!in.Resize(wrapped_len)) return CKR_HOST_MEMORY;
  if (wrapped_len != 0) memcpy(in.data(), wrapped, wrapped_len);
  if (IsAesKeyWrap(mechanism)) return AesKeyWrap(scope.ctx(), mechanism, key, in, false, plain);
  CK_ULONG length = 0;
  // This call initialises the cipher and asks for the length, the one below decrypts. With a
  // padded mode the first may say 32 and the second 24, hence the Shorten.
  if (CK_RV rv = Cipher(scope, mechanism, key, in, false, nullptr, &length); rv != CKR_OK) return rv;
  if (!plain->Resize(length)) return CKR_HOST_MEMORY;
  CK_RV rv = CipherOneShot(scope, in.data(), in.size(), plain->data(), &length, false);
  if (rv == CKR_OK && !Shorten(plain, length)) return CKR_HOST_MEMORY;
  return rv;
}

}  // namespace

CK_RV WrapKey(const OperationScope &scope, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE wrapping_handle,
              CK_OBJECT_HANDLE key_handle, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  ObjectHold wrapping_hold(wrapping_handle), key_hold(key_handle);
  ObjectRecord *wrapping = SessionKey(scope, wrapping_hold.get());
  ObjectRecord *key = SessionKey(scope, key_hold.get());
  if (wrapping == nullptr || key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const bool aes_key_wrap = IsAesKeyWrap(mechanism);
  // The null test stands first because the table lookup reads the mechanism. AES key wrap skips
  // the lookup.
  if (mechanism == nullptr || (!aes_key_wrap && SlotMechanism(scope, mechanism->mechanism) == nullptr)) {
    return CKR_MECHANISM_INVALID;
  }
  if (!ObjectIsTrue(wrapping, CKA_WRAP)) return CKR_MECHANISM_INVALID;
  // Starts TRUE, so a key without CKA_EXTRACTABLE can be wrapped; a stored FALSE is what refuses.
  CK_BBOOL extractable = CK_TRUE;
  if (ObjectGetBool(key, CKA_EXTRACTABLE, &extractable) && extractable == 0) return CKR_KEY_UNEXTRACTABLE;
  if (!KeyTemplateMatchesObject(wrapping, CKA_WRAP_TEMPLATE, key)) return CKR_KEY_HANDLE_INVALID;
  zyn::SecretBytes plain;
  // The plaintext is made only after every attribute check has passed.
  CK_RV rv = WrapPlaintext(scope.ctx(), key, &plain);
  if (rv == CKR_OK && aes_key_wrap) {
    zyn::SecretBytes wrapped;
    // The whole result is made even when the caller only asks for its length, so asking and then
    // fetching wraps twice.
    rv = AesKeyWrap(scope.ctx(), mechanism, wrapping, plain, true, &wrapped);
    if (rv == CKR_OK) rv = CopyOutBytes(wrapped, out, out_len);
  } else if (rv == CKR_OK) {
    rv = Cipher(scope, mechanism, wrapping, plain, true, out, out_len);
  }
  // Reached on success, failure and length queries alike, so no operation stays open and the next
  // call initialises the cipher anew.
  OperationCleanup(scope.ctx(), &scope.op(), 0);
  return rv;
}

CK_RV UnwrapKey(const OperationScope &scope, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE unwrapping_handle,
                const CK_BYTE *wrapped, CK_ULONG wrapped_len, const CK_ATTRIBUTE *templ, CK_ULONG count,
                CK_OBJECT_HANDLE_PTR out) {
  *out = CK_INVALID_HANDLE;
  ObjectHold hold(unwrapping_handle);
  ObjectRecord *unwrapping = SessionKey(scope, hold.get());
  if (unwrapping == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (mechanism == nullptr) return CKR_MECHANISM_INVALID;
  if (wrapped == nullptr && wrapped_len != 0) return CKR_ARGUMENTS_BAD;
  // The template's shape is checked before anything below reads its entries.
  if (CK_RV rv = CheckTemplateShape(templ, count); rv != CKR_OK) return rv;
  const bool listed = IsAesKeyWrap(mechanism) || SlotMechanism(scope, mechanism->mechanism) != nullptr;
  if (listed && !ObjectIsTrue(unwrapping, CKA_UNWRAP)) return CKR_MECHANISM_INVALID;
  // Compared before decryption, so a template that the unwrapping key forbids never gets as far as
  // a plaintext.
  if (!KeyTemplateMatchesEntries(unwrapping, CKA_UNWRAP_TEMPLATE, templ, count)) return CKR_KEY_HANDLE_INVALID;
  zyn::SecretBytes plain;
  if (CK_RV rv = Decrypt(scope, mechanism, unwrapping, wrapped, wrapped_len, &plain); rv != CKR_OK) return rv;
  // Owns the new object through any early return; RegisterKeys then takes it over, whether it
  // succeeds or not.
  KeyObject key;
  if (CK_RV rv = NewUnwrappedKey(scope, plain, templ, count, &key); rv != CKR_OK) return rv;
  KeyObject *objects[] = {&key};
  return RegisterKeys(scope, objects, out, 1);
}
