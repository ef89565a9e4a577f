/*
 * Runs PKCS#11 encryption and decryption on top of the library's EVP ciphers, AES-GCM and RSA. An
 * init call clears the session's earlier cipher, looks the mechanism up and lets the group of its
 * table row choose how the library is started. All state stays in the session's OperationContext,
 * where cipher_kind steers the later update, final and one-shot calls. A null output buffer asks
 * only for a length and leaves the operation running. RSA works through the one-shot call alone.
 */
#include "operations/cipher.h"

#include <cstring>

#include "operations/key_convert.h"

namespace {

// How a mechanism chooses and starts its library cipher.
enum class CipherGroup : uint8_t {
  kSized,        // name pattern with the key length in bits; one initialisation
  kNamed,        // the table entry's name; fixed key length; one initialisation
  kVariableKey,  // the entry's name; the key length is set before the key
  kRc2,          // as kVariableKey, plus the effective key bits of the parameter
  kGcm,          // the library's AES-GCM state
  kRsa,          // a library RSA key, one-shot only
};

// One supported mechanism. Where pattern is null for an EVP cipher, the name comes from the
// mechanism entry that LookupMechanism left in the operation.
struct CipherRow {
  CK_MECHANISM_TYPE type;
  CipherGroup group;
  const char *pattern;  // kSized only
  bool padding;
};

// With a 32-byte key "AES-%u-CBC" stands for AES-256-CBC. CKM_AES_CBC and CKM_AES_CBC_PAD share
// that cipher and differ only in the padding switch, so a wrong flag here changes the output
// length and format.
constexpr CipherRow kCipherRows[] = {
    {CKM_AES_ECB, CipherGroup::kSized, "AES-%u-ECB", false},
    {CKM_AES_CBC, CipherGroup::kSized, "AES-%u-CBC", false},
    {CKM_AES_CBC_PAD, CipherGroup::kSized, "AES-%u-CBC", true},
    {CKM_AES_OFB, CipherGroup::kSized, "AES-%u-OFB", false},
    {CKM_AES_CFB8, CipherGroup::kSized, "AES-%u-CFB8", false},
    {CKM_AES_CFB128, CipherGroup::kSized, "AES-%u-CFB", false},
    {CKM_AES_GCM, CipherGroup::kGcm, "AES-%u-GCM", false},
    {CKM_CAMELLIA_ECB, CipherGroup::kSized, "CAMELLIA-%u-ECB", false},
    {CKM_CAMELLIA_CBC, CipherGroup::kSized, "CAMELLIA-%u-CBC", false},
    {CKM_CAMELLIA_CBC_PAD, CipherGroup::kSized, "CAMELLIA-%u-CBC", true},
    {CKM_RC2_ECB, CipherGroup::kRc2, nullptr, false},
    {CKM_RC2_CBC, CipherGroup::kRc2, nullptr, false},
    {CKM_RC2_CBC_PAD, CipherGroup::kRc2, nullptr, true},
    {CKM_RC4, CipherGroup::kVariableKey, nullptr, false},
    {CKM_CAST_ECB, CipherGroup::kVariableKey, nullptr, false},
    {CKM_CAST_CBC, CipherGroup::kVariableKey, nullptr, false},
    {CKM_CAST_CBC_PAD, CipherGroup::kVariableKey, nullptr, true},
    {CKM_BLOWFISH_CBC, CipherGroup::kVariableKey, nullptr, false},
    {CKM_DES_ECB, CipherGroup::kNamed, nullptr, false},
    {CKM_DES_CBC, CipherGroup::kNamed, nullptr, false},
    {CKM_DES_CBC_PAD, CipherGroup::kNamed, nullptr, true},
    {CKM_DES3_ECB, CipherGroup::kNamed, nullptr, false},
    {CKM_DES3_CBC, CipherGroup::kNamed, nullptr, false},
    {CKM_DES3_CBC_PAD, CipherGroup::kNamed, nullptr, true},
    {CKM_RSA_PKCS, CipherGroup::kRsa, nullptr, false},
    {CKM_RSA_X_509, CipherGroup::kRsa, nullptr, false},
};

// Null means the mechanism has no cipher here; CipherSetUp turns that into CKR_MECHANISM_INVALID.
const CipherRow *FindCipherRow(CK_MECHANISM_TYPE type) {
  for (const CipherRow &row : kCipherRows) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// The padding numbers are the library's own codes. PKCS#1 v1.5 encryption padding takes at least
// 11 bytes, so a 256-byte modulus carries at most 245 bytes of data.
constexpr int kRsaPkcs1Padding = 1, kRsaNoPadding = 3, kRsaPkcs1Overhead = 11;
constexpr int kCtrlSetRc2KeyBits = 3;
// Five and six fields of 8 bytes each, which assumes that pointers and CK_ULONG are 8 bytes wide.
constexpr size_t kGcmParamsFiveFields = 40, kGcmParamsSixFields = 48;

// The six-field form of CK_GCM_PARAMS that clients built against later
// PKCS#11 headers send.
struct GcmParamsWithIvBits {
  CK_BYTE_PTR pIv;
  CK_ULONG ulIvLen;
  // Not used by ReadGcmParams, which takes the length from ulIvLen, but the field must stay: it
  // shifts the fields behind it by 8 bytes.
  CK_ULONG ulIvBits;
  CK_BYTE_PTR pAAD;
  CK_ULONG ulAADLen;
  CK_ULONG ulTagBits;
};

// The common form of both layouts. The pointers still refer to the caller's memory, so they may be
// used only during the init call.
struct GcmParams {
  const CK_BYTE *iv;
  CK_ULONG iv_len;
  const CK_BYTE *aad;
  CK_ULONG aad_len;
  CK_ULONG tag_bits;
};

// ReadGcmParams tells the five- and six-field layouts apart by length.
bool ReadGcmParams(const CK_MECHANISM *mechanism, GcmParams *out) {
  if (mechanism->pParameter == nullptr) return false;
  if (mechanism->ulParameterLen == kGcmParamsFiveFields) {
    const auto *p = static_cast<const CK_GCM_PARAMS *>(mechanism->pParameter);
    *out = {p->pIv, p->ulIvLen, p->pAAD, p->ulAADLen, p->ulTagBits};
  } else if (mechanism->ulParameterLen == kGcmParamsSixFields) {
    const auto *p = static_cast<const GcmParamsWithIvBits *>(mechanism->pParameter);
    *out = {p->pIv, p->ulIvLen, p->pAAD, p->ulAADLen, p->ulTagBits};
  } else {
    return false;
  }
  // An IV is required. Additional data is optional, but a null pointer with a non-zero length is
  // refused, so later code can rely on the pair.
  if (out->iv == nullptr || out->iv_len == 0) return false;
  if (out->aad == nullptr && out->aad_len != 0) return false;
  // The upper limit keeps a tag within 16 bytes, the size of the local tag and window buffers used
  // by the GCM steps.
  return out->tag_bits != 0 && out->tag_bits <= 128;
}

CK_RV GcmInit(const OperationScope &scope, const CK_MECHANISM *mechanism, const zyn::SecretBytes &key, bool encrypt) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  GcmParams params{};
  if (!ReadGcmParams(mechanism, &params)) return CKR_MECHANISM_PARAM_INVALID;
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return CKR_FUNCTION_FAILED;
  op.gcm_ctx = ZYN_AES_GCM_CTX_new(ctx);
  if (op.gcm_ctx == nullptr) return CKR_FUNCTION_FAILED;
  op.cipher_kind = CipherKind::kGcm;
  // For GCM out_len holds the tag length in bytes, rounded up: 96 bits give 12, 100 bits give 13.
  op.out_len = static_cast<uint32_t>((params.tag_bits + 7) / 8);
  op.gcm_pending_len = 0;
  // GCM output is as long as its input, so there is no block to round to.
  op.cipher_block = 1;
  if (ZYN_AES_GCM_Init(ctx, op.gcm_ctx, params.iv, params.iv_len, key.data(), key.size()) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  if (params.aad == nullptr || params.aad_len == 0) return CKR_OK;
  size_t produced = 0;
  auto feed = encrypt ? ZYN_AES_GCM_EncryptUpdate : ZYN_AES_GCM_DecryptUpdate;
  // Additional data goes in ahead of any message data, with null input and output, so it is
  // authenticated but yields no bytes. It must use the function of the same direction as the later
  // updates.
  return feed(ctx, op.gcm_ctx, params.aad, params.aad_len, nullptr, 0, nullptr, &produced) == 1 ? CKR_OK
                                                                                                : CKR_FUNCTION_FAILED;
}

// IvFor returns the initialisation vector the cipher needs from the
// parameter (null when the mode has none); *rv is set when it is missing.
const CK_BYTE *IvFor(FacadeContext *ctx, const EVP_CIPHER *cipher, const CK_MECHANISM *mechanism, CK_RV *rv) {
  int iv_len = ZYN_EVP_CIPHER_iv_length(ctx, cipher);
  // A mode without an IV, such as ECB, returns null and leaves *rv alone. The caller must
  // therefore start with CKR_OK and test *rv, not the pointer.
  if (iv_len <= 0) return nullptr;
  const void *iv = MechanismParam(mechanism, static_cast<size_t>(iv_len));
  if (iv == nullptr) *rv = CKR_MECHANISM_PARAM_INVALID;
  return static_cast<const CK_BYTE *>(iv);
}

// EvpInit starts a library cipher context by group.
CK_RV EvpInit(const OperationScope &scope, const CipherRow &row, const CK_MECHANISM *mechanism, zyn::SecretBytes *key,
              bool encrypt) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  const char *name = op.mechanism->name;
  op.cipher = row.group == CipherGroup::kSized ? CipherByKeyLength(ctx, row.pattern, key->size())
                                               : (name != nullptr ? ZYN_EVP_get_cipherbyname(ctx, name) : nullptr);
  // Covers a key length with no matching cipher, a mechanism entry without a name and a name the
  // library does not know.
  if (op.cipher == nullptr) return CKR_FUNCTION_FAILED;
  CK_RV rv = CKR_OK;
  const CK_BYTE *iv = nullptr;
  CK_ULONG rc2_bits = 0;
  if (row.group == CipherGroup::kRc2) {
    const bool ecb = row.type == CKM_RC2_ECB;
    const void *param = MechanismParam(mechanism, ecb ? sizeof(CK_RC2_PARAMS) : sizeof(CK_RC2_CBC_PARAMS));
    if (param == nullptr) return CKR_MECHANISM_PARAM_INVALID;
    // Both RC2 parameter forms begin with the effective key bits, so one read serves ECB and CBC;
    // only the CBC form is followed by an IV.
    rc2_bits = *static_cast<const CK_ULONG *>(param);
    if (!ecb) iv = static_cast<const CK_RC2_CBC_PARAMS *>(param)->iv;
  } else {
    iv = IvFor(ctx, op.cipher, mechanism, &rv);
    if (rv != CKR_OK) return rv;
  }
  const bool variable = row.group == CipherGroup::kVariableKey || row.group == CipherGroup::kRc2;
  // Ciphers with a fixed key length go through CipherKey first. It receives the key by pointer,
  // and the init below uses the bytes as they stand after this call.
  if (!variable && (rv = CipherKey(ctx, op.cipher, key)) != CKR_OK) return rv;
  // The library takes the key length as an int, so the upper bound keeps the later cast from
  // changing the value.
  if (variable && (key->size() == 0 || key->size() > INT_MAX)) return CKR_KEY_SIZE_RANGE;
  op.cipher_ctx = ZYN_EVP_CIPHER_CTX_new(ctx);
  if (op.cipher_ctx == nullptr) return CKR_FUNCTION_FAILED;
  op.cipher_kind = CipherKind::kEvp;
  int block = ZYN_EVP_CIPHER_block_size(ctx, op.cipher);
  // The field has one byte. A block size that does not fit is stored as 1, which makes the length
  // calculations treat the cipher as a stream.
  op.cipher_block = static_cast<uint8_t>(block > 0 && block <= 255 ? block : 1);
  op.cipher_padding = row.padding ? 1 : 0;
  // Counts the input bytes given to the library so far; EvpMostOutput derives from it how much of
  // a block is being held.
  op.cipher_fed = 0;
  auto init = encrypt ? ZYN_EVP_EncryptInit : ZYN_EVP_DecryptInit;
  const int padding = row.padding ? 1 : 0;
  bool ok;
  if (variable) {
    // The order matters. The first init only selects the cipher, then the key length and the RC2
    // effective bits are set, and the last init supplies key and IV. The key is expanded when it
    // is supplied, so a length set later would come too late. The chain stops at the first
    // failure.
    ok = init(ctx, op.cipher_ctx, op.cipher, nullptr, nullptr) == 1 &&
         ZYN_EVP_CIPHER_CTX_set_key_length(ctx, op.cipher_ctx, static_cast<int>(key->size())) == 1 &&
         (row.group != CipherGroup::kRc2 ||
          ZYN_EVP_CIPHER_CTX_ctrl(ctx, op.cipher_ctx, kCtrlSetRc2KeyBits, static_cast<int>(rc2_bits), nullptr) == 1) &&
         ZYN_EVP_CIPHER_CTX_set_padding(ctx, op.cipher_ctx, padding) == 1 &&
         init(ctx, op.cipher_ctx, nullptr, key->data(), iv) == 1;
  } else {
    // Padding is set explicitly in both branches because the library pads by default. Left on,
    // CKM_AES_CBC would add a block that the caller did not ask for.
    ok = init(ctx, op.cipher_ctx, op.cipher, key->data(), iv) == 1 &&
         ZYN_EVP_CIPHER_CTX_set_padding(ctx, op.cipher_ctx, padding) == 1;
  }
  return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

// ---- Library cipher steps ----

// EvpMostOutput is the most an update (and, with finish, the final step)
// over in_len more bytes can produce: whole blocks of what the library holds
// plus the input; an encryption that pads adds a block at the end. A
// decryption that unpads holds a whole last block back once its input ends
// on a block boundary.
CK_ULONG EvpMostOutput(const OperationContext &op, CK_ULONG in_len, bool encrypt, bool finish) {
  const CK_ULONG block = op.cipher_block;
  if (block <= 1) return in_len;
  // With 16-byte blocks, 20 bytes fed and 30 more to come, 4 are held and 34 / 16 * 16 gives 32. A
  // padded encryption that also finishes adds 16, so the bound is 48.
  CK_ULONG held = op.cipher_fed % block;
  // After 32 bytes of a padded decryption the remainder is 0, yet the library still holds the last
  // 16 bytes because they may carry the padding. Another 16 bytes can then release up to 32.
  if (!encrypt && op.cipher_padding && op.cipher_fed != 0 && held == 0) held = block;
  const CK_ULONG whole = (held + in_len) / block * block;
  return whole + (encrypt && finish && op.cipher_padding ? block : 0);
}

// EvpStep runs an update (and, with finish, the final step) over the input.
// When the caller's buffer cannot hold the most the step may produce, it runs
// on a copy of the context into working storage, so a buffer that turns out
// too small leaves the operation as it was.
CK_RV EvpStep(const OperationScope &scope, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out, CK_ULONG_PTR out_len,
              bool encrypt, bool finish) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  const CK_ULONG most = EvpMostOutput(op, in_len, encrypt, finish);
  auto update = encrypt ? ZYN_EVP_EncryptUpdate : ZYN_EVP_DecryptUpdate;
  auto final_step = encrypt ? ZYN_EVP_EncryptFinal : ZYN_EVP_DecryptFinal;
  // Runs the step on a chosen context and destination, so the direct path and the trial path share
  // it. The final step writes directly behind the update's output.
  auto run = [&](EVP_CIPHER_CTX *c, CK_BYTE *dest, CK_ULONG *produced) {
    int part = 0, tail = 0;
    // The cast relies on the callers having refused lengths that do not fit an int. Empty input
    // skips the update.
    if (in_len != 0 && update(ctx, c, dest, &part, in, static_cast<int>(in_len)) != 1) return false;
    if (finish && final_step(ctx, c, dest + part, &tail) != 1) return false;
    *produced = static_cast<CK_ULONG>(part) + static_cast<CK_ULONG>(tail);
    return true;
  };
  CK_ULONG produced = 0;
  // The buffer holds even the worst case, so the step can write straight into it with no risk of
  // having to undo anything.
  if (*out_len >= most) {
    if (!run(op.cipher_ctx, out, &produced)) return CKR_FUNCTION_FAILED;
    op.cipher_fed += in_len;
    *out_len = produced;
    return CKR_OK;
  }
  // Working storage with room to spare, whatever the library holds.
  zyn::SecretBytes scratch(in_len + 2 * static_cast<CK_ULONG>(op.cipher_block));
  if (scratch.data() == nullptr) return CKR_HOST_MEMORY;
  // A padded decryption of 32 bytes has a bound of 32 but may yield only 20. A caller with a
  // 20-byte buffer is right to expect success, so the step is tried on a copy and judged by its
  // real output.
  EVP_CIPHER_CTX *trial = ZYN_EVP_CIPHER_CTX_new(ctx);
  if (trial != nullptr && ZYN_EVP_CIPHER_CTX_copy(ctx, trial, op.cipher_ctx) != 1) {
    ZYN_EVP_CIPHER_CTX_free(ctx, trial);
    trial = nullptr;
  }
  // Without a copy the step runs on the operation itself.
  EVP_CIPHER_CTX *used = trial != nullptr ? trial : op.cipher_ctx;
  bool ok = run(used, scratch.data(), &produced);
  const bool fits = ok && produced <= *out_len;
  // The count follows the context that stays in use. It advances when the trial is adopted, or
  // when the step ran on the operation's own context.
  if (fits || trial == nullptr) op.cipher_fed += in_len;
  if (fits) memcpy(out, scratch.data(), produced);
  // The trial has consumed the input, so it takes the place of the old context, which is released.
  // The operation owns exactly one context afterwards.
  if (trial != nullptr && fits) {
    ZYN_EVP_CIPHER_CTX_cleanup(ctx, op.cipher_ctx);
    ZYN_EVP_CIPHER_CTX_free(ctx, op.cipher_ctx);
    op.cipher_ctx = trial;
  } else if (trial != nullptr) {
    ZYN_EVP_CIPHER_CTX_cleanup(ctx, trial);
    ZYN_EVP_CIPHER_CTX_free(ctx, trial);
  }
  if (!ok) return CKR_FUNCTION_FAILED;
  *out_len = produced;
  // By now *out_len holds the real output length in both cases, so a caller whose buffer was too
  // small learns the size needed.
  return fits ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

// EvpLengthQuery: block size times (ceil(length / block) + 1).
CK_ULONG EvpLengthQuery(const OperationContext &op, CK_ULONG in_len) {
  const CK_ULONG block = op.cipher_block;
  // An estimate that may exceed the real output. With 16-byte blocks, 20 bytes give 16 * (2 + 1) =
  // 48; with a block size of 1 they give 21.
  return block * ((in_len + block - 1) / block + 1);
}

CK_RV EvpFinal(const OperationScope &scope, CK_BYTE *out, CK_ULONG_PTR out_len, bool encrypt) {
  OperationContext &op = scope.op();
  // The final step is not run for a query, so the answer is a fixed two blocks and not the real
  // length.
  if (out == nullptr) {
    *out_len = 2 * static_cast<CK_ULONG>(op.cipher_block);
    return CKR_OK;
  }
  // The last bytes go to local storage first, because their number is known only after the final
  // step and the caller's buffer might be smaller.
  zyn::Secret<512> tail;
  int produced = 0;
  auto final_step = encrypt ? ZYN_EVP_EncryptFinal : ZYN_EVP_DecryptFinal;
  if (final_step(scope.ctx(), op.cipher_ctx, tail.data(), &produced) != 1 || produced < 0) return CKR_FUNCTION_FAILED;
  const auto length = static_cast<CK_ULONG>(produced);
  if (length > *out_len) {
    *out_len = length;
    return CKR_BUFFER_TOO_SMALL;
  }
  memcpy(out, tail.data(), length);
  *out_len = length;
  return CKR_OK;
}

// ---- GCM steps ----

// GcmDecryptUpdate keeps the last tag-length bytes of everything received so
// far back (they may be the tag) and decrypts the rest.
CK_RV GcmDecryptUpdate(const OperationScope &scope, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out,
                       CK_ULONG_PTR out_len) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  const CK_ULONG pending = op.gcm_pending_len, tag_len = op.out_len;
  const CK_ULONG total = pending + in_len;
  // With a 16-byte tag, 16 bytes pending and 40 arriving, 56 - 16 = 40 bytes are released: 16 from
  // the window and 24 from the input, whose last 16 form the new window. Until more than a tag's
  // length has arrived, nothing is released.
  const CK_ULONG release = total > tag_len ? total - tag_len : 0;
  // The window never holds more than a tag, so the release cannot exceed the new input, and in_len
  // is enough as an answer.
  if (out == nullptr) {
    *out_len = in_len;
    return CKR_OK;
  }
  // Tested before anything is decrypted or moved, so the caller can repeat the same call with a
  // larger buffer.
  if (*out_len < release) {
    *out_len = release;
    return CKR_BUFFER_TOO_SMALL;
  }
  // The oldest bytes must go first, since GCM has to see the ciphertext in its original order.
  const CK_ULONG from_pending = release < pending ? release : pending;
  const CK_ULONG from_input = release - from_pending;
  size_t first = 0, second = 0;
  bool ok = from_pending == 0 ||
            ZYN_AES_GCM_DecryptUpdate(ctx, op.gcm_ctx, nullptr, 0, op.gcm_pending, from_pending, out, &first) == 1;
  ok = ok && (from_input == 0 ||
              ZYN_AES_GCM_DecryptUpdate(ctx, op.gcm_ctx, nullptr, 0, in, from_input, out + first, &second) == 1);
  // The new window: what stays of the old one, then the input's tail.
  zyn::Secret<16> window;
  const CK_ULONG kept = pending - from_pending;
  memcpy(window.data(), op.gcm_pending + from_pending, kept);
  memcpy(window.data() + kept, in + from_input, in_len - from_input);
  // The new window was assembled in separate storage because bytes kept from the old one may move
  // forward within gcm_pending, where source and destination can overlap.
  memcpy(op.gcm_pending, window.data(), kept + in_len - from_input);
  op.gcm_pending_len = static_cast<uint32_t>(kept + in_len - from_input);
  *out_len = ok ? first + second : 0;
  return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV GcmEncryptUpdate(const OperationScope &scope, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out,
                       CK_ULONG_PTR out_len) {
  // A query and a short buffer both report the input length, which is the exact output length, and
  // consume nothing.
  if (out == nullptr || *out_len < in_len) {
    CK_RV rv = out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    *out_len = in_len;
    return rv;
  }
  size_t produced = 0;
  if (in_len != 0 &&
      ZYN_AES_GCM_EncryptUpdate(scope.ctx(), scope.op().gcm_ctx, nullptr, 0, in, in_len, out, &produced) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  *out_len = produced;
  return CKR_OK;
}

CK_RV GcmFinal(const OperationScope &scope, CK_BYTE *out, CK_ULONG_PTR out_len, bool encrypt) {
  OperationContext &op = scope.op();
  // Encryption ends by writing the tag. Decryption has already given out its plaintext and writes
  // nothing, so any non-null buffer will do.
  const CK_ULONG needed = encrypt ? op.out_len : 0;
  if (out == nullptr) {
    *out_len = needed;
    return CKR_OK;
  }
  if (*out_len < needed) {
    *out_len = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  zyn::Secret<32> rest;
  size_t rest_len = 0;
  if (encrypt) {
    zyn::Secret<16> tag;
    if (ZYN_AES_GCM_EncryptFinal(scope.ctx(), op.gcm_ctx, rest.data(), &rest_len, tag.data()) != 1) {
      return CKR_FUNCTION_FAILED;
    }
    // The library fills a 16-byte tag and the caller gets its leading bytes: 12 of them for a
    // 96-bit tag.
    memcpy(out, tag.data(), op.out_len);
    *out_len = op.out_len;
    return CKR_OK;
  }
  if (op.gcm_pending_len != op.out_len) return CKR_FUNCTION_FAILED;  // shorter than a tag
  // The window now holds the last bytes received, which are the tag. The library compares them
  // with the one it computed and fails if they differ.
  if (ZYN_AES_GCM_DecryptFinal(scope.ctx(), op.gcm_ctx, rest.data(), &rest_len, op.gcm_pending, op.out_len) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  *out_len = 0;
  return CKR_OK;
}

CK_RV GcmOneShot(const OperationScope &scope, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out, CK_ULONG_PTR out_len,
                 bool encrypt) {
  const CK_ULONG tag_len = scope.op().out_len;
  // With a 16-byte tag, 20 bytes of plaintext need 36 and 36 bytes of ciphertext need 20.
  // Ciphertext shorter than the tag needs 0 here and is refused by GcmFinal.
  const CK_ULONG needed = encrypt ? in_len + tag_len : (in_len > tag_len ? in_len - tag_len : 0);
  if (out == nullptr) {
    *out_len = encrypt ? needed : in_len;
    return CKR_OK;
  }
  // Checking the whole size up front means that neither the update nor the final step runs out of
  // room halfway.
  if (*out_len < needed) {
    *out_len = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Goes in as the buffer's capacity and comes back as the number of bytes the update wrote. The
  // tag is placed right behind them, with the remaining room in tail.
  CK_ULONG body = *out_len;
  CK_RV rv =
      encrypt ? GcmEncryptUpdate(scope, in, in_len, out, &body) : GcmDecryptUpdate(scope, in, in_len, out, &body);
  CK_ULONG tail = *out_len - body;
  if (rv == CKR_OK) rv = GcmFinal(scope, out + body, &tail, encrypt);
  if (rv != CKR_OK && !encrypt) {
    // Plaintext whose tag did not verify never reaches the caller.
    zyn::SecureZero(out, body);
    *out_len = 0;
    return rv;
  }
  *out_len = rv == CKR_OK ? body + tail : 0;
  return rv;
}

// ---- RSA ----

CK_RV RsaOneShot(const OperationScope &scope, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out, CK_ULONG_PTR out_len,
                 bool encrypt) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  // This is where a key that CipherSetUp could not convert is reported.
  if (op.pkey == nullptr) return CKR_FUNCTION_FAILED;
  const int size = ZYN_EVP_PKEY_size(ctx, op.pkey);
  if (size <= 0) return CKR_FUNCTION_FAILED;
  const auto k = static_cast<CK_ULONG>(size);
  // A whole modulus length is demanded in every case, even for a PKCS#1 decryption whose plaintext
  // will be shorter.
  if (out == nullptr || *out_len < k) {
    CK_RV rv = out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    *out_len = k;
    return rv;
  }
  const bool raw = op.cipher_kind == CipherKind::kRsaRaw;
  // For a 256-byte modulus raw encryption accepts up to 256 bytes and the padded form up to 245.
  // Ciphertext must have exactly the modulus length.
  if (encrypt && in_len > (raw ? k : k - kRsaPkcs1Overhead)) return CKR_DATA_LEN_RANGE;
  if (!encrypt && in_len != k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  // The get1 call hands over a reference of its own, so every path from here on must free rsa,
  // including the one that runs out of memory.
  RSA *rsa = ZYN_EVP_PKEY_get1_RSA(ctx, op.pkey);
  if (rsa == nullptr) return CKR_FUNCTION_FAILED;
  int result;
  if (encrypt && raw) {
    // Raw RSA works on whole blocks: shorter data is left-padded with zeros.
    zyn::SecretBytes block(k);
    if (block.data() == nullptr) {
      ZYN_RSA_free(ctx, rsa);
      return CKR_HOST_MEMORY;
    }
    // The length check above guarantees in_len <= k, so the offset cannot wrap. With k = 256 and
    // 20 bytes of data, the data starts at offset 236.
    memcpy(block.data() + (k - in_len), in, in_len);
    result = ZYN_RSA_public_encrypt(ctx, size, block.data(), out, rsa, kRsaNoPadding);
  } else if (encrypt) {
    result = ZYN_RSA_public_encrypt(ctx, static_cast<int>(in_len), in, out, rsa, kRsaPkcs1Padding);
  } else {
    // Raw decryption returns the full block, including any leading zeros that padded the data; the
    // PKCS#1 form strips its padding.
    result = ZYN_RSA_private_decrypt(ctx, size, in, out, rsa, raw ? kRsaNoPadding : kRsaPkcs1Padding);
  }
  ZYN_RSA_free(ctx, rsa);
  if (result <= 0) return !encrypt && !raw ? CKR_ENCRYPTED_DATA_INVALID : CKR_FUNCTION_FAILED;
  *out_len = static_cast<CK_ULONG>(result);
  return CKR_OK;
}

bool IsRsa(const OperationContext &op) {
  return op.cipher_kind == CipherKind::kRsaPkcs || op.cipher_kind == CipherKind::kRsaRaw;
}

// StepCheck: the common refusals of update, final and one-shot calls.
CK_RV StepCheck(const OperationContext &op, CK_ULONG_PTR out_len, bool encrypt) {
  if (op.cipher_kind == CipherKind::kNone || op.mechanism == nullptr) return CKR_MECHANISM_INVALID;
  // An operation runs in one direction only, so a decrypt call on a session set up for encryption
  // is answered as if none had been started.
  if ((op.encrypting != 0) != encrypt) return CKR_OPERATION_NOT_INITIALIZED;
  // Every later step reads or writes *out_len without testing the pointer again.
  if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
  return CKR_OK;
}

// CipherSetUp prepares the cipher part for the mechanism looked up already.
CK_RV CipherSetUp(const OperationScope &scope, const CK_MECHANISM *mechanism, ObjectRecord *key, bool encrypt) {
  OperationContext &op = scope.op();
  const CipherRow *row = FindCipherRow(mechanism->mechanism);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  // Recorded before the groups branch, because StepCheck compares it for each kind of cipher.
  op.encrypting = encrypt ? 1 : 0;
  if (row->group == CipherGroup::kRsa) {
    UseSessionKey(scope, key);  // a failed conversion shows at the one-shot call
    op.cipher_kind = row->type == CKM_RSA_PKCS ? CipherKind::kRsaPkcs : CipherKind::kRsaRaw;
    return CKR_OK;
  }
  zyn::SecretBytes value;
  // The other groups work on the raw key bytes. They are copied out into a local holder, which is
  // gone once the library context has been set up.
  if (!KeyValue(key, &value)) return CKR_KEY_HANDLE_INVALID;
  if (row->group == CipherGroup::kGcm) return GcmInit(scope, mechanism, value, encrypt);
  return EvpInit(scope, *row, mechanism, &value, encrypt);
}

}  // namespace

bool CipherRunning(const OperationContext &op) { return op.cipher_kind != CipherKind::kNone; }

CK_RV CipherInit(const OperationScope &scope, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key_handle,
                 bool encrypt) {
  // The key is read without a lock or a reference: nothing until the init
  // returns changes an object or waits for a lock that a writer may hold.
  ObjectReading read_key(key_handle);
  // The key is resolved before the cleanup, so a bad handle leaves an operation already in
  // progress untouched. The later refusals come after that operation has been dropped.
  ObjectRecord *key = SessionKey(scope, read_key.get());
  if (key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  OperationCleanup(scope.ctx(), &scope.op(), kKeepDigest);
  if (CK_RV rv = LookupMechanism(scope, mechanism); rv != CKR_OK) return rv;
  // The key must carry the permission for the requested direction: a key with only CKA_ENCRYPT
  // cannot start a decryption.
  if (!ObjectIsTrue(key, encrypt ? CKA_ENCRYPT : CKA_DECRYPT)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CipherSetUp(scope, mechanism, key, encrypt);
}

// For callers that already hold the key record. Unlike CipherInit it does not look at CKA_ENCRYPT
// or CKA_DECRYPT, so the caller decides whether the key may be used, and must keep the record
// valid during the call.
CK_RV CipherInitWithKey(const OperationScope &scope, const CK_MECHANISM *mechanism, ObjectRecord *key, bool encrypt) {
  OperationCleanup(scope.ctx(), &scope.op(), kKeepDigest);
  if (CK_RV rv = LookupMechanism(scope, mechanism); rv != CKR_OK) return rv;
  return CipherSetUp(scope, mechanism, key, encrypt);
}

CK_RV CipherUpdate(const OperationScope &scope, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out, CK_ULONG_PTR out_len,
                   bool encrypt) {
  OperationContext &op = scope.op();
  if (CK_RV rv = StepCheck(op, out_len, encrypt); rv != CKR_OK) return rv;
  if (IsRsa(op)) return CKR_FUNCTION_FAILED;
  if (in == nullptr && in_len != 0) return CKR_ARGUMENTS_BAD;
  // The EVP and RSA calls take lengths as int; this is the check that makes their casts lossless.
  if (!FitsInt(in_len)) return CKR_DATA_LEN_RANGE;
  // The GCM steps answer a null output buffer themselves, so this branch comes before the EVP
  // length query.
  if (op.cipher_kind == CipherKind::kGcm) {
    return encrypt ? GcmEncryptUpdate(scope, in, in_len, out, out_len)
                   : GcmDecryptUpdate(scope, in, in_len, out, out_len);
  }
  if (out == nullptr) {
    *out_len = EvpLengthQuery(op, in_len);
    return CKR_OK;
  }
  return EvpStep(scope, in, in_len, out, out_len, encrypt, false);
}

CK_RV CipherFinal(const OperationScope &scope, CK_BYTE *out, CK_ULONG_PTR out_len, bool encrypt) {
  OperationContext &op = scope.op();
  if (CK_RV rv = StepCheck(op, out_len, encrypt); rv != CKR_OK) return rv;
  if (IsRsa(op)) return CKR_FUNCTION_FAILED;
  // Whatever the result, a call with a real output buffer ends the operation, and a new init is
  // needed before more data can be processed.
  CK_RV rv = op.cipher_kind == CipherKind::kGcm ? GcmFinal(scope, out, out_len, encrypt)
                                                : EvpFinal(scope, out, out_len, encrypt);
  // Only a length query leaves the operation running.
  if (out != nullptr) OperationCleanup(scope.ctx(), &op, kKeepDigest);
  return rv;
}

CK_RV CipherOneShot(const OperationScope &scope, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out, CK_ULONG_PTR out_len,
                    bool encrypt) {
  OperationContext &op = scope.op();
  if (CK_RV rv = StepCheck(op, out_len, encrypt); rv != CKR_OK) return rv;
  if (in == nullptr && in_len != 0) return CKR_ARGUMENTS_BAD;
  if (!FitsInt(in_len)) return CKR_DATA_LEN_RANGE;
  if (IsRsa(op)) return RsaOneShot(scope, in, in_len, out, out_len, encrypt);
  const bool gcm = op.cipher_kind == CipherKind::kGcm;
  // GCM is left out because GcmOneShot gives its own answer, which takes the tag into account.
  if (out == nullptr && !gcm) {
    *out_len = EvpLengthQuery(op, in_len);
    return CKR_OK;
  }
  // For EVP ciphers a one-shot call is a single step that also finishes, so it shares the buffer
  // handling of CipherUpdate.
  CK_RV rv = gcm ? GcmOneShot(scope, in, in_len, out, out_len, encrypt)
                 : EvpStep(scope, in, in_len, out, out_len, encrypt, true);
  // CKR_BUFFER_TOO_SMALL keeps the operation, so that the caller can repeat the call with a larger
  // buffer; success and other errors end it.
  if (out != nullptr && rv != CKR_BUFFER_TOO_SMALL) OperationCleanup(scope.ctx(), &op, kKeepDigest);
  return rv;
}
