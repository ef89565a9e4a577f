/*
 * Runs a session's message digest on the library's EVP calls, with its state held in the scope's
 * operation context. DigestInit clears the previous digest, checks the mechanism and lets
 * DigestStart store a context and a digest; the later calls refuse to run until a context is
 * stored. Data then goes in through Feed and comes out through Finish, either within one Digest
 * call or over updates and a final. The two combined calls pass a part through CipherUpdate first
 * and then digest its plaintext side.
 */
#include "operations/digest.h"

#include "operations/cipher.h"

namespace {

// DigestInit admits a mechanism only when it is in this list, whatever LookupMechanism accepts, so
// a new digest has to be added here as well.
constexpr CK_MECHANISM_TYPE kDigestMechanisms[] = {
    CKM_MD2,    CKM_MD5,    CKM_SHA_1,    CKM_RIPEMD160, CKM_SHA224,   CKM_SHA256,
    CKM_SHA384, CKM_SHA512, CKM_SHA3_224, CKM_SHA3_256,  CKM_SHA3_384, CKM_SHA3_512,
};

bool IsDigestMechanism(CK_MECHANISM_TYPE type) {
  for (CK_MECHANISM_TYPE d : kDigestMechanisms) {
    if (d == type) return true;
  }
  return false;
}

bool DigestRunning(const OperationContext &op) { return op.digest_ctx != nullptr; }

// DigestSize is the running digest's output length; 0 when none is set.
CK_ULONG DigestSize(const OperationScope &scope) {
  const EVP_MD *digest = scope.op().digest;
  int size = digest != nullptr ? ZYN_EVP_MD_size(scope.ctx(), digest) : -1;
  return size > 0 ? static_cast<CK_ULONG>(size) : 0;
}

// Zero length succeeds before the pointer is looked at, so an empty part may come with a null
// pointer. A context whose digest name was unknown has no digest set and is refused before the
// library is called.
CK_RV Feed(const OperationScope &scope, const CK_BYTE *data, CK_ULONG length) {
  if (length == 0) return CKR_OK;
  if (data == nullptr) return CKR_ARGUMENTS_BAD;
  const OperationContext &op = scope.op();
  if (op.digest == nullptr) return CKR_FUNCTION_FAILED;
  return ZYN_EVP_DigestUpdate(scope.ctx(), op.digest_ctx, data, length) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV Finish(const OperationScope &scope, CK_BYTE *out, CK_ULONG_PTR out_len) {
  unsigned int produced = 0;
  if (scope.op().digest == nullptr || ZYN_EVP_DigestFinal(scope.ctx(), scope.op().digest_ctx, out, &produced) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  *out_len = produced;
  return CKR_OK;
}

void EndDigest(const OperationScope &scope) { OperationCleanup(scope.ctx(), &scope.op(), kKeepCipher); }

}  // namespace

const EVP_MD *DigestByName(const OperationScope &scope, const char *name) {
  OperationContext &op = scope.op();
  if (name == nullptr) return nullptr;
  if (name != op.last_digest_name) {
    // The result is kept even when it is null, so an unknown name is not searched again while it
    // stays the last one asked for.
    op.last_digest = ZYN_EVP_get_digestbyname(scope.ctx(), name);
    op.last_digest_name = name;
  }
  return op.last_digest;
}

EVP_MD_CTX *NewDigestContext(const OperationScope &scope) {
  OperationContext &op = scope.op();
  EVP_MD_CTX *md_ctx = op.spare_digest_ctx;
  // The spare is handed over, not shared: clearing the field keeps a second caller from getting
  // the same context.
  op.spare_digest_ctx = nullptr;
  return md_ctx != nullptr ? md_ctx : ZYN_EVP_MD_CTX_new(scope.ctx());
}

CK_RV DigestStart(const OperationScope &scope, const char *name) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  op.digest_ctx = NewDigestContext(scope);
  if (op.digest_ctx == nullptr) return CKR_FUNCTION_FAILED;
  op.digest = DigestByName(scope, name);
  // The context is already stored, so DigestRunning is true from here on, while DigestSize gives 0
  // and Finish fails.
  if (op.digest == nullptr) return CKR_OK;
  return ZYN_EVP_DigestInit(ctx, op.digest_ctx, op.digest) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV DigestInit(const OperationScope &scope, const CK_MECHANISM *mechanism) {
  // Clearing comes before the checks, so a rejected mechanism still ends the digest that was
  // running.
  OperationCleanup(scope.ctx(), &scope.op(), kKeepCipher);
  if (CK_RV rv = LookupMechanism(scope, mechanism); rv != CKR_OK) return rv;
  const MechanismEntry *entry = scope.op().mechanism;
  if (!IsDigestMechanism(entry->type)) return CKR_MECHANISM_INVALID;
  return DigestStart(scope, entry->name);
}

CK_RV Digest(const OperationScope &scope, const CK_BYTE *data, CK_ULONG data_len, CK_BYTE *out, CK_ULONG_PTR out_len) {
  if (!DigestRunning(scope.op())) return CKR_OPERATION_NOT_INITIALIZED;
  if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG size = DigestSize(scope);
  if (out == nullptr) {
    *out_len = size;
    return CKR_OK;
  }
  // Tested before any data is fed, so the digest is untouched and the caller can repeat the whole
  // call with a larger buffer: for SHA-256, an offered 20 is below 32 and returns here.
  if (*out_len < size) return CKR_BUFFER_TOO_SMALL;
  CK_RV rv = Feed(scope, data, data_len);
  if (rv == CKR_OK) rv = Finish(scope, out, out_len);
  // Once feeding has begun the digest ends on failure too, since a second try on the same context
  // could count the data twice.
  EndDigest(scope);
  return rv;
}

CK_RV DigestUpdate(const OperationScope &scope, const CK_BYTE *part, CK_ULONG part_len) {
  if (!DigestRunning(scope.op())) return CKR_OPERATION_NOT_INITIALIZED;
  return Feed(scope, part, part_len);
}

CK_RV DigestFinal(const OperationScope &scope, CK_BYTE *out, CK_ULONG_PTR out_len) {
  if (!DigestRunning(scope.op())) return CKR_OPERATION_NOT_INITIALIZED;
  if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG size = DigestSize(scope);
  // A size query does not finish the digest; the caller can allocate, say, 32 bytes for SHA-256
  // and call again.
  if (out == nullptr) {
    *out_len = size;
    return CKR_OK;
  }
  CK_RV rv = *out_len < size ? CKR_BUFFER_TOO_SMALL : Finish(scope, out, out_len);
  EndDigest(scope);
  return rv;
}

CK_RV DigestEncryptUpdate(const OperationScope &scope, const CK_BYTE *part, CK_ULONG part_len, CK_BYTE *out,
                          CK_ULONG_PTR out_len) {
  if (!DigestRunning(scope.op())) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = CipherUpdate(scope, part, part_len, out, out_len, true);
  // A null out only asks for the output size. Feeding the part now would digest it twice, here and
  // in the call that brings the buffer.
  if (rv != CKR_OK || out == nullptr) return rv;
  return Feed(scope, part, part_len) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV DecryptDigestUpdate(const OperationScope &scope, const CK_BYTE *part, CK_ULONG part_len, CK_BYTE *out,
                          CK_ULONG_PTR out_len) {
  if (!DigestRunning(scope.op())) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = CipherUpdate(scope, part, part_len, out, out_len, false);
  if (rv != CKR_OK || out == nullptr) return rv;
  // The length is what CipherUpdate reported, not part_len, because a block cipher can hold bytes
  // back; Feed accepts a count of zero.
  return Feed(scope, out, *out_len) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}
