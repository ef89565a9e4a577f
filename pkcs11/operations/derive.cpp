/*
 * Derives a new secret key from a base key by Diffie-Hellman or ECDH agreement and registers it
 * for the session. DeriveKey checks the request, builds the key object from the template and
 * settles its protection attributes. DeriveDh or DeriveEcdh then computes the shared secret in a
 * work buffer, and SetDerivedValue copies the key from the end of that buffer. The object comes
 * before the secret because KeyLength reads the wanted length and type from it. The state shared
 * between calls is a per-slot cache of digests for the ECDH key-derivation functions.
 */
#include "operations/derive.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <utility>

#include "objects/attribute_rules.h"
#include "objects/object_defaults.h"
#include "operations/key_convert.h"
#include "operations/key_objects.h"
#include "operations/keygen.h"
#include "operations/library_object.h"

namespace {

using namespace key_slots;

// Caps an explicit CKA_VALUE_LEN; a length from the key type or the whole secret is not compared
// with it.
constexpr size_t kMaxDerivedKey = 1024;

// ---- ECDH key-derivation functions: one digest of the whole shared secret ----

struct KdfRow {
  CK_ULONG number;
  const char *digest;  // null: the raw secret
  // Must equal the digest's real output size, because DeriveEcdh sizes the buffer from it and
  // RunKdf writes the full digest there. It is 0 for the raw row, whose size comes from the curve.
  size_t out_bytes;
};
// A row's position is also its index in g_kdf_digests and kKdfs, and both are sized from this
// table, so a new row gets its callback without further edits.
constexpr KdfRow kKdfRows[] = {
    {CKD_NULL, nullptr, 0}, {CKD_SHA1_KDF, "SHA1", 20}, {0x5, "SHA224", 28},   {0x6, "SHA256", 32},
    {0x7, "SHA384", 48},    {0x8, "SHA512", 64},        {0xA, "SHA3-224", 28}, {0xB, "SHA3-256", 32},
    {0xC, "SHA3-384", 48},  {0xD, "SHA3-512", 64},
};
constexpr size_t kKdfCount = std::size(kKdfRows);

// The digest of a slot's function, looked up on first use and kept.
std::atomic<const EVP_MD *> g_kdf_digests[kSlotCount][kKdfCount];

// Returns out on success and null on failure, which makes the ECDH call fail. The incoming
// *out_len is not read, so the caller must provide room for the whole digest.
void *RunKdf(size_t slot, size_t row, const void *in, size_t in_len, void *out, size_t *out_len) {
  FacadeContext *ctx = Token().slots[slot].ctx;
  const EVP_MD *md = g_kdf_digests[slot][row].load();
  // Threads that meet an empty entry together may each do the lookup and store the result. A
  // failed lookup stores null, so the next call tries again.
  if (md == nullptr) {
    md = ZYN_EVP_get_digestbyname(ctx, kKdfRows[row].digest);
    g_kdf_digests[slot][row].store(md);
  }
  EVP_MD_CTX *digest = md != nullptr ? ZYN_EVP_MD_CTX_new(ctx) : nullptr;
  unsigned int length = 0;
  bool ok = digest != nullptr && ZYN_EVP_DigestInit(ctx, digest, md) == 1 &&
            ZYN_EVP_DigestUpdate(ctx, digest, in, in_len) == 1 &&
            ZYN_EVP_DigestFinal(ctx, digest, static_cast<unsigned char *>(out), &length) == 1;
  if (digest != nullptr) ZYN_EVP_MD_CTX_free(ctx, digest);
  if (!ok) return nullptr;
  *out_len = length;
  return out;
}

// The library's callback has no argument for caller data, so slot and row are fixed at compile
// time, with one function for each pair.
template <size_t Slot, size_t Row>
void *Kdf(const void *in, size_t in_len, void *out, size_t *out_len) {
  return RunKdf(Slot, Row, in, in_len, out, out_len);
}
template <size_t Slot, size_t... Rows>
constexpr std::array<ZYN_EcdhKdf, kKdfCount> KdfsOfSlot(std::index_sequence<Rows...>) {
  return {&Kdf<Slot, Rows>...};
}
// One initializer per slot: if kSlotCount grew without a new line here, the added slot would hold
// null callbacks.
constexpr std::array<ZYN_EcdhKdf, kKdfCount> kKdfs[kSlotCount] = {KdfsOfSlot<0>(std::make_index_sequence<kKdfCount>()),
                                                                  KdfsOfSlot<1>(std::make_index_sequence<kKdfCount>())};

const KdfRow *FindKdf(CK_ULONG number, size_t *index) {
  for (size_t i = 0; i < kKdfCount; i++) {
    if (kKdfRows[i].number != number) continue;
    *index = i;
    return &kKdfRows[i];
  }
  return nullptr;
}

// ---- Derived key length and value ----

// DefaultLength of a derived key of a type when the template gives no CKA_VALUE_LEN.
size_t DefaultLength(CK_KEY_TYPE key_type) {
  // Zero means the type has no default, and KeyLength then falls back to the whole secret.
  switch (key_type) {
    case CKK_DES: return 8;
    case CKK_DES2: return 16;
    case CKK_DES3: return 24;
    case CKK_AES:
    case CKK_CAMELLIA: return 32;
    default: return 0;
  }
}

// KeyLength settles the derived key's length: CKA_VALUE_LEN, the key type's
// default, or (whole_secret nonzero: a raw secret) the whole secret.
CK_RV KeyLength(ObjectRecord *object, size_t whole_secret, size_t *length) {
  // For example, an AES key without CKA_VALUE_LEN gets 32 bytes, while a type without a default
  // gets all 256 bytes of a 2048-bit DH secret. If whole_secret is 0 as well, the template is
  // incomplete.
  CK_ULONG value_len = 0;
  if (ObjectGetUlong(object, CKA_VALUE_LEN, &value_len)) {
    // An explicit zero is an error and does not fall back to the default.
    if (value_len == 0) return CKR_TEMPLATE_INCOMPLETE;
    if (value_len > kMaxDerivedKey) return CKR_KEY_SIZE_RANGE;
    *length = static_cast<size_t>(value_len);
    return CKR_OK;
  }
  CK_ULONG key_type = 0;
  ObjectGetUlong(object, CKA_KEY_TYPE, &key_type);
  *length = DefaultLength(key_type);
  if (*length == 0) *length = whole_secret;
  return *length == 0 ? CKR_TEMPLATE_INCOMPLETE : CKR_OK;
}

// SetDerivedValue stores the last length bytes of the work buffer.
void SetDerivedValue(ObjectRecord *object, const zyn::SecretBytes &work, size_t length) {
  // The buffer must hold at least length bytes, or the subtraction would wrap around.
  SetSecretValue(object, work.data() + work.size() - length, length);
}

// ---- Diffie-Hellman ----

CK_RV DhBaseKey(FacadeContext *ctx, ObjectRecord *base, DH *dh) {
  constexpr struct {
    CK_ATTRIBUTE_TYPE type;
    int slot;
  } kParts[] = {{CKA_PRIME, kDhP}, {CKA_BASE, kDhG}, {CKA_VALUE, kDhPrivate}};
  for (const auto &part : kParts) {
    KeyComponent(dh, part.slot) = AttributeBignum(ctx, base, part.type);
    if (KeyComponent(dh, part.slot) == nullptr) return CKR_DOMAIN_PARAMS_INVALID;
  }
  // The subprime is optional: a null result is accepted here, unlike the three parts above.
  KeyComponent(dh, kDhQ) = AttributeBignum(ctx, base, CKA_SUBPRIME);
  return CKR_OK;
}

CK_RV DeriveDh(const OperationScope &scope, const CK_MECHANISM *mechanism, ObjectRecord *base, ObjectRecord *key) {
  FacadeContext *ctx = scope.ctx();
  OwnedDh dh(ctx, ZYN_DH_new(ctx));
  if (!dh) return CKR_FUNCTION_FAILED;
  if (CK_RV rv = DhBaseKey(ctx, base, dh.get()); rv != CKR_OK) return rv;
  const auto peer_len = static_cast<int>(static_cast<uint32_t>(mechanism->ulParameterLen));
  // The parameter is the peer's public value itself as a big-endian number, not a structure.
  if (mechanism->pParameter == nullptr || peer_len <= 0) return CKR_MECHANISM_PARAM_INVALID;
  OwnedBignum peer(ctx,
                   ZYN_BN_bin2bn(ctx, static_cast<const unsigned char *>(mechanism->pParameter), peer_len, nullptr));
  const int secret_size = ZYN_DH_size(ctx, dh.get());
  if (!peer || secret_size <= 0) return CKR_FUNCTION_FAILED;
  size_t length = 0;
  if (CK_RV rv = KeyLength(key, static_cast<size_t>(secret_size), &length); rv != CKR_OK) return rv;
  zyn::SecretBytes secret, work;
  // The secret buffer takes the full modulus size whatever key length is wanted. With a 256-byte
  // modulus, a 32-byte key and 255 bytes returned, the secret lands at offset 1 of work and the
  // key is bytes 224 to 255.
  if (!secret.Resize(static_cast<size_t>(secret_size)) ||
      !work.Resize(std::max(length, static_cast<size_t>(secret_size)))) {
    return CKR_FUNCTION_FAILED;
  }
  const int got = ZYN_DH_compute_key(ctx, secret.data(), peer.get(), dh.get());
  if (got <= 0 || got > secret_size) return CKR_FUNCTION_FAILED;
  // A secret with leading zero bytes comes back short: it is right-aligned,
  // so the key is the secret's least significant bytes.
  memcpy(work.data() + work.size() - static_cast<size_t>(got), secret.data(), static_cast<size_t>(got));
  SetDerivedValue(key, work, length);
  return CKR_OK;
}

// ---- ECDH ----

CK_RV DeriveEcdh(const OperationScope &scope, const CK_MECHANISM *mechanism, ObjectRecord *base, ObjectRecord *key) {
  FacadeContext *ctx = scope.ctx();
  const auto *params =
      static_cast<const CK_ECDH1_DERIVE_PARAMS *>(MechanismParam(mechanism, sizeof(CK_ECDH1_DERIVE_PARAMS)));
  if (params == nullptr || params->pPublicData == nullptr || params->ulPublicDataLen == 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // Shared data is refused because the derivation functions digest the secret alone.
  if (params->pSharedData != nullptr || params->ulSharedDataLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  OwnedPkey pkey(ctx, ObjectToLibraryKey(ctx, base));
  OwnedEcKey ec(ctx, pkey ? ZYN_EVP_PKEY_get1_EC_KEY(ctx, pkey.get()) : nullptr);
  // A failed conversion leaves pkey and then ec null, so this one test covers it, a key that is
  // not EC and a missing private part.
  if (!ec || ZYN_EC_KEY_get0_private_key(ctx, ec.get()) == nullptr) return CKR_DOMAIN_PARAMS_INVALID;
  const int degree = ZYN_EC_GROUP_get_degree(ctx, ZYN_EC_KEY_get0_group(ctx, ec.get()));
  if (degree <= 0) return CKR_DOMAIN_PARAMS_INVALID;
  // Rounds up to whole bytes: a 521-bit curve gives (521 + 7) / 8 = 66.
  const size_t secret_size = (static_cast<size_t>(degree) + 7) / 8;
  size_t kdf_index = 0;
  const KdfRow *kdf = FindKdf(params->kdf, &kdf_index);
  size_t length = 0;
  // Only a raw secret offers its size as a fallback; with a digest, a type without a default needs
  // CKA_VALUE_LEN. An unknown function also passes 0 and is reported after this call, so a length
  // error takes precedence.
  if (CK_RV rv = KeyLength(key, kdf != nullptr && kdf->digest == nullptr ? secret_size : 0, &length); rv != CKR_OK) {
    return rv;
  }
  if (kdf == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  const bool raw = kdf->digest == nullptr;
  if (raw && length > secret_size) return CKR_KEY_SIZE_RANGE;
  zyn::SecretBytes work;
  // A raw buffer is exactly the key's length, so SetDerivedValue takes all of it. For a 32-byte
  // digest and a 16-byte key the buffer is 32 bytes and the key is digest bytes 16 to 31.
  if (!work.Resize(raw ? length : std::max(kdf->out_bytes, length))) return CKR_FUNCTION_FAILED;
  // The copy brings the base key's curve, which the peer's point is decoded against, and leaves ec
  // with its private key untouched for the agreement.
  OwnedEcKey peer(ctx, ZYN_EC_KEY_dup(ctx, ec.get()));
  EC_KEY *peer_key = peer.get();
  if (!peer || DecodeEcPoint(ctx, &peer_key, params->pPublicData, params->ulPublicDataLen) == nullptr) {
    return CKR_FUNCTION_FAILED;
  }
  const EC_POINT *peer_point = ZYN_EC_KEY_get0_public_key(ctx, peer_key);
  // The raw secret is the x coordinate, of which the library keeps the
  // first length bytes; a digest is written at the start of the buffer.
  int got = raw ? ZYN_ECDH_compute_key(ctx, work.data(), length, peer_point, ec.get(), nullptr)
                : ZYN_ECDH_compute_key(ctx, work.data(), kdf->out_bytes, peer_point, ec.get(),
                                       kKdfs[scope.slot().id][kdf_index]);
  if (got <= 0) return CKR_FUNCTION_FAILED;
  SetDerivedValue(key, work, length);
  return CKR_OK;
}

// SettleDerivedKey: a derived key is as protected as its template asks, and
// as its base key where the template says nothing; it was always sensitive
// (never extractable) only if the base key was and it is now. It is not local.
void SettleDerivedKey(ObjectRecord *base, ObjectRecord *key) {
  CK_BBOOL value = 0;
  if (!ObjectGetBool(key, CKA_SENSITIVE, &value)) {
    value = ObjectIsTrue(base, CKA_SENSITIVE, true) ? CK_TRUE : CK_FALSE;
    SetObjectAttribute(key, CKA_SENSITIVE, &value, 1);
  }
  if (!ObjectGetBool(key, CKA_EXTRACTABLE, &value)) {
    // A base key without the attribute counts as extractable.
    value = CK_TRUE;
    ObjectGetBool(base, CKA_EXTRACTABLE, &value);
    SetObjectAttribute(key, CKA_EXTRACTABLE, &value, 1);
  }
  CK_BBOOL extractable = CK_TRUE;
  ObjectGetBool(key, CKA_EXTRACTABLE, &extractable);
  // Both history flags read the values settled above, so they must come after them. A base that
  // was never extractable still yields CKA_NEVER_EXTRACTABLE false when the template makes the new
  // key extractable.
  CK_BBOOL always = ObjectIsTrue(base, CKA_ALWAYS_SENSITIVE, true) && ObjectIsTrue(key, CKA_SENSITIVE, true);
  CK_BBOOL never = ObjectIsTrue(base, CKA_NEVER_EXTRACTABLE, true) && extractable == 0;
  CK_BBOOL no = CK_FALSE;
  SetObjectAttribute(key, CKA_ALWAYS_SENSITIVE, &always, 1);
  SetObjectAttribute(key, CKA_NEVER_EXTRACTABLE, &never, 1);
  SetObjectAttribute(key, CKA_LOCAL, &no, 1);
}

// Tests for presence only; the value is not looked at.
bool HasKeyType(const CK_ATTRIBUTE *templ, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; i++) {
    if (templ[i].type == CKA_KEY_TYPE) return true;
  }
  return false;
}

}  // namespace

CK_RV DeriveKey(const OperationScope &scope, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE base_handle,
                const CK_ATTRIBUTE *templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
  *out = CK_INVALID_HANDLE;
  // The base key is reached through this hold, which stays in scope until the function returns.
  ObjectHold hold(base_handle);
  ObjectRecord *base = SessionKey(scope, hold.get());
  if (base == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const MechanismEntry *row = mechanism != nullptr ? SlotMechanism(scope, mechanism->mechanism) : nullptr;
  if (row == nullptr || (row->type != CKM_DH_PKCS_DERIVE && row->type != CKM_ECDH1_DERIVE)) {
    return CKR_MECHANISM_INVALID;
  }
  // The base key itself must permit derivation, whatever the mechanism.
  if (!ObjectIsTrue(base, CKA_DERIVE)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (CK_RV rv = CheckTemplateShape(templ, count); rv != CKR_OK) return rv;
  if (!HasKeyType(templ, count)) return CKR_TEMPLATE_INCOMPLETE;
  KeyObject key;
  const ObjectContext ctx = scope.Objects();
  if (CK_RV rv = NewKeyObjectFromTemplate(&ctx, templ, count, 0, KeyRole::kTypeFromTemplate, key.out()); rv != CKR_OK) {
    return rv;
  }
  // Runs once the template's attributes are in the object, since only those it left out are
  // inherited from the base.
  SettleDerivedKey(base, key.get());
  CK_RV rv = row->type == CKM_DH_PKCS_DERIVE ? DeriveDh(scope, mechanism, base, key.get())
                                             : DeriveEcdh(scope, mechanism, base, key.get());
  // The object is completed only after its value has been stored.
  if (rv == CKR_OK) rv = CompleteObject(key.get(), ObjectOrigin::kCreated);
  if (rv != CKR_OK) return rv;
  KeyObject *objects[] = {&key};
  // The caller receives a handle only here; on the earlier error returns *out is still
  // CK_INVALID_HANDLE.
  return RegisterKeys(scope, objects, out, 1);
}
