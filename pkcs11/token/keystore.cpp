#include "token/keystore.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "objects/object_text.h"
#include "secure.h"

using namespace keystore;

namespace {

constexpr size_t kMaxRootLength = 4084;
constexpr size_t kPathSize = 4096;
constexpr size_t kDigestBlock = 4096;
constexpr int kPinHashRounds = 20;
constexpr int kRoleKeyRounds = 10;

bool ReadAt(int fd, void *buf, size_t len, off_t offset) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    ssize_t n = pread(fd, p, len, offset);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool WriteAt(int fd, const void *buf, size_t len, off_t offset) {
  auto *p = static_cast<const uint8_t *>(buf);
  while (len > 0) {
    ssize_t n = pwrite(fd, p, len, offset);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Record locks on the open file description: they do not vanish when another
// descriptor of the same file is closed in this process, and they conflict
// with the classic process locks of other programs.
bool LockFile(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Sha256 runs SHA-256 through the facade on one context.
class Sha256 {
 public:
  explicit Sha256(FacadeContext *ctx) : ctx_(ctx) {
    md_ = ZYN_EVP_get_digestbyname(ctx_, "SHA256");
    md_ctx_ = md_ != nullptr ? ZYN_EVP_MD_CTX_new(ctx_) : nullptr;
    Reset();
  }
  ~Sha256() {
    if (md_ctx_ != nullptr) ZYN_EVP_MD_CTX_free(ctx_, md_ctx_);
  }
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;

  void Reset() { ok_ = md_ctx_ != nullptr && ZYN_EVP_DigestInit(ctx_, md_ctx_, md_) == 1; }
  void Update(const void *data, size_t len) {
    ok_ = ok_ && (len == 0 || ZYN_EVP_DigestUpdate(ctx_, md_ctx_, data, len) == 1);
  }
  bool Final(uint8_t out[32]) {
    unsigned int n = 0;
    ok_ = ok_ && ZYN_EVP_DigestFinal(ctx_, md_ctx_, out, &n) == 1 && n == 32;
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  FacadeContext *ctx_;
  const EVP_MD *md_ = nullptr;
  EVP_MD_CTX *md_ctx_ = nullptr;
  bool ok_ = false;
};

void FormatHex16(uint64_t value, uint8_t *out) {
  char text[17];
  snprintf(text, sizeof(text), "%016lx", static_cast<unsigned long>(value));
  memcpy(out, text, 16);
}

const uint8_t *RolePinHash(const SlotRecord &slot) {
  if (slot.userLoggedIn) return slot.userPinHash;
  if (slot.soLoggedIn) return slot.soPinHash;
  return nullptr;
}

// WriteRole stores the verifier, the PIN-set mark and the master key wrapped
// under the role key of pin_hash into the header fields of one role.
bool WriteRole(SlotRecord &slot, const uint8_t *pin_hash, uint8_t *header, size_t verifier_at, size_t set_at,
               size_t wrapped_at) {
  uint8_t verifier[32];
  uint8_t wrapped[48];
  if (PinHash(slot, pin_hash, 32, verifier) != CKR_OK || MasterKeyWrap(slot, pin_hash, wrapped) != CKR_OK) {
    return false;
  }
  memcpy(header + verifier_at, verifier, 32);
  header[set_at] = 1;
  memcpy(header + wrapped_at, wrapped, 48);
  return true;
}

// Every exit of a procedure that opened the keystore closes it.
class OpenKeystore {
 public:
  explicit OpenKeystore(SlotRecord &slot) : slot_(slot) {}
  ~OpenKeystore() { KeystoreClose(slot_); }
  OpenKeystore(const OpenKeystore &) = delete;
  OpenKeystore &operator=(const OpenKeystore &) = delete;

 private:
  SlotRecord &slot_;
};

// TakeOverHeader reads and checks the header of the open keystore and takes
// over its label, failure counters, PIN marks and GUID, forgetting the wrapped
// master key. header receives the 4096 bytes, *body_len the length after them.
CK_RV TakeOverHeader(SlotRecord &slot, uint8_t *header, uint64_t *body_len) {
  struct stat st;
  if (slot.keystoreFd < 0 || fstat(slot.keystoreFd, &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize)) {
    return CKR_DEVICE_MEMORY;
  }
  *body_len = static_cast<uint64_t>(st.st_size) - kHeaderSize;
  uint8_t digest[32];
  if (KeystoreDigest(slot, digest, nullptr) != CKR_OK) return CKR_FUNCTION_FAILED;
  if (!ReadAt(slot.keystoreFd, header, kHeaderSize, 0)) return CKR_DEVICE_MEMORY;
  if (!zyn::ConstantTimeEqual(header + kDigestOffset, digest, 32)) return CKR_DEVICE_MEMORY;

  memcpy(slot.tokenInfo.label, header + kLabelOffset, 32);
  slot.soFailCount = header[kSoFailOffset];
  slot.userFailCount = header[kUserFailOffset];
  zyn::SecureZero(slot.wrappedMasterKey, sizeof(slot.wrappedMasterKey));
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  if (!IsAllZero(header + kUserVerifierOffset, 32)) slot.userPinInitialized = 1;
  if (!IsAllZero(header + kSoVerifierOffset, 32)) slot.tokenInitialized = 1;
  char guid_text[kGuidTextSize + 1] = {};
  memcpy(guid_text, header + kGuidOffset, kGuidTextSize);
  GuidParse(guid_text, slot.guid);
  return CKR_OK;
}

// The keystore body: the slot's token objects as text, from byte 4096 to the
// end of the file.

bool UnwrapMasterKey(void *arg, uint8_t key[32]) {
  auto &slot = *static_cast<SlotRecord *>(arg);
  if (MasterKeyUnwrap(slot) != CKR_OK) return false;
  memcpy(key, slot.masterKey, 32);
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  return true;
}

// Saving always writes the current format (the header says 4), so protected
// values are encrypted the way the next load will read them.
ProtectedValueCipher CipherFor(SlotRecord &slot, uint64_t format_version) {
  return ProtectedValueCipher{slot.keystoreCtx, slot.guid, format_version, UnwrapMasterKey, &slot};
}

// BodyMeasure sets *size to the length of the text of every token object.
bool BodyMeasure(SlotRecord &slot, uint64_t *size) {
  ProtectedValueCipher cipher = CipherFor(slot, keystore::kFormatVersion);
  TokenObjectWriter writer{&cipher, -1, 0, 0, false};
  StoreTokenObjects(&slot.tokenObjects, &writer);
  *size = writer.total;
  return true;
}

// BodyWrite writes the text at the current position of keystoreFd and sets
// *count to the number of objects and *size to the bytes written; false on a
// short write.
bool BodyWrite(SlotRecord &slot, uint64_t *count, uint64_t *size) {
  ProtectedValueCipher cipher = CipherFor(slot, keystore::kFormatVersion);
  TokenObjectWriter writer{&cipher, slot.keystoreFd, 0, 0, false};
  StoreTokenObjects(&slot.tokenObjects, &writer);
  *count = writer.count;
  *size = writer.total;
  return !writer.write_failed;
}

// BodyLoad reads body_len bytes from offset 4096 of keystoreFd and appends
// the objects parsed from them to the token object list.
CK_RV BodyLoad(SlotRecord &slot, uint64_t body_len) {
  if (body_len == 0) return CKR_OK;
  zyn::SecretBytes body(body_len + 2);
  if (body.data() == nullptr) return CKR_HOST_MEMORY;
  uint8_t *p = body.data();
  if (!ReadAt(slot.keystoreFd, p, body_len, kHeaderSize)) return CKR_DEVICE_MEMORY;
  p[body_len] = '\n';
  p[body_len + 1] = 0;
  ProtectedValueCipher cipher = CipherFor(slot, slot.formatVersion);
  ParseTokenObjects(reinterpret_cast<const char *>(p), body_len + 1, &slot.tokenObjects, &cipher);
  return CKR_OK;
}

// LoadObjects: while a role is logged in, takes its wrapped master key from
// the header, checks the seal and appends the token objects of the open
// keystore's body. CKR_OK without doing anything when nobody is logged in.
CK_RV LoadObjects(SlotRecord &slot, const uint8_t *header, uint64_t body_len) {
  if (slot.userLoggedIn) {
    memcpy(slot.wrappedMasterKey, header + kUserWrappedOffset, 48);
  } else if (slot.soLoggedIn) {
    memcpy(slot.wrappedMasterKey, header + kSoWrappedOffset, 48);
  } else {
    return CKR_OK;
  }
  CK_RV rv = KeystoreSealCheck(slot, header + kDigestOffset);
  if (rv != CKR_OK) return rv;
  KeystoreFormatVersion(slot);
  return BodyLoad(slot, body_len);
}

}  // namespace

bool IsAllZero(const uint8_t *p, size_t len) {
  uint8_t acc = 0;
  for (size_t i = 0; i < len; i++) acc |= p[i];
  return acc == 0;
}

CK_RV KeystoreReadField(SlotRecord &slot, size_t offset, void *out, size_t len) {
  return ReadAt(slot.keystoreFd, out, len, static_cast<off_t>(offset)) ? CKR_OK : CKR_DEVICE_MEMORY;
}

CK_RV KeystoreWriteField(SlotRecord &slot, size_t offset, const void *data, size_t len) {
  return WriteAt(slot.keystoreFd, data, len, static_cast<off_t>(offset)) ? CKR_OK : CKR_DEVICE_MEMORY;
}

namespace {

struct KeystoreRoot {
  char dir[PATH_MAX + 1];
  bool resolved;
  char named[kMaxRootLength + 1];  // from C_Initialize; empty when none
};
KeystoreRoot g_root;

}  // namespace

const char *KeystoreDirectory() {
  if (g_root.resolved) return g_root.dir;
  const char *root = g_root.named[0] != '\0' ? g_root.named : getenv("ZYN_PKCS11_ROOT");
  const char *choice = (root != nullptr && strlen(root) <= kMaxRootLength) ? root : "./";
  if (realpath(choice, g_root.dir) == nullptr) snprintf(g_root.dir, sizeof(g_root.dir), "./");
  g_root.resolved = true;
  return g_root.dir;
}

void KeystoreRootSet(const char *root) {
  const char *named = (root != nullptr && strlen(root) <= kMaxRootLength) ? root : "";
  if (strcmp(named, g_root.named) == 0) return;
  snprintf(g_root.named, sizeof(g_root.named), "%s", named);
  g_root.resolved = false;
}

void KeystorePath(CK_SLOT_ID id, const char *suffix, char *out, size_t out_len) {
  const char *dir = KeystoreDirectory();
  size_t dir_len = strlen(dir);
  const char *sep = (dir_len > 0 && dir[dir_len - 1] != '/') ? "/" : "";
  snprintf(out, out_len, "%s%sSlot%lu%s", dir, sep, static_cast<unsigned long>(id), suffix);
}

KeystoreProbe ProbeKeystore(SlotRecord &slot) {
  char path[kPathSize];
  KeystorePath(slot.id, ".kst", path, sizeof(path));
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return KeystoreProbe::kNoFile;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int rc = fcntl(fd, F_OFD_GETLK, &lock);
  close(fd);
  if (rc != 0) return KeystoreProbe::kNoFile;
  if (lock.l_type == F_WRLCK) return KeystoreProbe::kWriteLocked;
  if (lock.l_type == F_RDLCK) return KeystoreProbe::kReadLocked;
  return KeystoreProbe::kFree;
}

CK_RV KeystoreOpen(SlotRecord &slot, KeystoreAccess access) {
  KeystoreClose(slot);
  char path[kPathSize];
  KeystorePath(slot.id, ".kst", path, sizeof(path));
  const bool read_only = access == KeystoreAccess::kRead;
  int fd = read_only ? open(path, O_RDONLY | O_CLOEXEC) : open(path, O_RDWR | O_CREAT | O_SYNC | O_CLOEXEC, 0600);
  if (fd < 0) return CKR_DEVICE_ERROR;
  if (!LockFile(fd, read_only ? F_RDLCK : F_WRLCK)) {
    close(fd);
    return CKR_DEVICE_ERROR;
  }
  slot.keystoreFd = fd;
  return CKR_OK;
}

void KeystoreClose(SlotRecord &slot) {
  if (slot.keystoreFd < 0) return;
  LockFile(slot.keystoreFd, F_UNLCK);
  close(slot.keystoreFd);
  slot.keystoreFd = -1;
}

uint64_t KeystoreFormatVersion(SlotRecord &slot) {
  slot.formatVersion = kFormatVersion;
  char text[17] = {};
  if (slot.keystoreFd >= 0 && ReadAt(slot.keystoreFd, text, 16, kVersionOffset)) {
    slot.formatVersion = strtoull(text, nullptr, 16);
  }
  return slot.formatVersion;
}

CK_RV KeystoreErase(SlotRecord &slot) {
  if (slot.keystoreFd < 0) return CKR_FUNCTION_FAILED;
  struct stat st;
  if (fstat(slot.keystoreFd, &st) != 0) return CKR_OK;
  static const uint8_t zeros[2048] = {};
  for (off_t at = 0; at < st.st_size; at += sizeof(zeros)) {
    size_t n = static_cast<size_t>(st.st_size - at) < sizeof(zeros) ? static_cast<size_t>(st.st_size - at)
                                                                     : sizeof(zeros);
    if (!WriteAt(slot.keystoreFd, zeros, n, at)) break;
  }
  if (ftruncate(slot.keystoreFd, 0) != 0) {
    // The file is removed below whatever its length.
  }
  KeystoreClose(slot);
  char path[kPathSize];
  KeystorePath(slot.id, ".kst", path, sizeof(path));
  return unlink(path) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV GuidEnsure(SlotRecord &slot) {
  static const uint8_t kNilV4[16] = {0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
  if (!IsAllZero(slot.guid, 16) && memcmp(slot.guid, kNilV4, 16) != 0) return CKR_OK;
  FacadeContext *ctx = slot.keystoreCtx != nullptr ? slot.keystoreCtx : slot.ctx;
  if (ctx == nullptr || ZYN_RAND_bytes(ctx, slot.guid, 16) != 1) {
    if (getrandom(slot.guid, 16, 0) != 16) return CKR_FUNCTION_FAILED;
  }
  slot.guid[6] = static_cast<uint8_t>((slot.guid[6] & 0x0f) | 0x40);
  slot.guid[8] = static_cast<uint8_t>((slot.guid[8] & 0x3f) | 0x80);
  return CKR_OK;
}

void GuidText(const uint8_t guid[16], char out[37]) {
  uint8_t g[16];
  memcpy(g, guid, 16);
  g[6] = static_cast<uint8_t>((g[6] & 0x0f) | 0x40);
  g[8] = static_cast<uint8_t>((g[8] & 0x3f) | 0x80);
  snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[0], g[1], g[2], g[3],
           g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

void GuidParse(const char *text, uint8_t guid[16]) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 0;
  };
  size_t pos = 0;
  for (int i = 0; i < 16; i++) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) pos++;
    guid[i] = static_cast<uint8_t>(nibble(text[pos]) << 4 | nibble(text[pos + 1]));
    pos += 2;
  }
}

void TimeText(char out[26]) {
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm tm = {};
  gmtime_r(&now, &tm);
  const char *day = (tm.tm_wday >= 0 && tm.tm_wday < 7) ? kDays[tm.tm_wday] : "---";
  const char *month = (tm.tm_mon >= 0 && tm.tm_mon < 12) ? kMonths[tm.tm_mon] : "---";
  char text[64];
  snprintf(text, sizeof(text), "%s %s %02d %02d:%02d:%02d %04d", day, month, tm.tm_mday, tm.tm_hour, tm.tm_min,
           tm.tm_sec, tm.tm_year + 1900);
  memset(out, 0, kTimeTextSize);
  memcpy(out, text, 24);
  out[24] = ' ';
}

CK_RV PinHash(SlotRecord &slot, const uint8_t *data, size_t length, uint8_t out[32]) {
  if (slot.keystoreCtx == nullptr || (data == nullptr && length != 0)) return CKR_FUNCTION_FAILED;
  GuidEnsure(slot);
  Sha256 sha(slot.keystoreCtx);
  if (KeystoreFormatVersion(slot) == 1) {
    sha.Update(data, length);
    return sha.Final(out) ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  zyn::Secret<32> value;
  memcpy(value.data(), data, length < 32 ? length : 32);
  for (int i = 0; i < kPinHashRounds; i++) {
    sha.Reset();
    sha.Update(slot.guid, 16);
    sha.Update(value.data(), 32);
    if (!sha.Final(value.data())) return CKR_FUNCTION_FAILED;
  }
  memcpy(out, value.data(), 32);
  return CKR_OK;
}

CK_RV RoleKey(SlotRecord &slot, const uint8_t pin_hash[32], uint8_t out[32]) {
  if (slot.keystoreCtx == nullptr) return CKR_FUNCTION_FAILED;
  GuidEnsure(slot);
  if (KeystoreFormatVersion(slot) == 1) {
    const ZYN_KDF *kdf = ZYN_SP800_108_get_KDFbyname(slot.keystoreCtx, "AES-256-CTR");
    bool ok = kdf != nullptr &&
              ZYN_SP800_108_KDF(slot.keystoreCtx, kdf, pin_hash, 32, reinterpret_cast<const uint8_t *>(kMagic), 16,
                                slot.tokenInfo.label, 32, out, 32) == 1;
    return ok ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  Sha256 sha(slot.keystoreCtx);
  zyn::Secret<32> value;
  memcpy(value.data(), pin_hash, 32);
  for (int i = 0; i < kRoleKeyRounds; i++) {
    sha.Reset();
    sha.Update(slot.guid, 16);
    sha.Update(kRoleKeyConstant, sizeof(kRoleKeyConstant));
    sha.Update(slot.guid, 16);
    sha.Update(value.data(), 32);
    if (!sha.Final(value.data())) return CKR_FUNCTION_FAILED;
  }
  memcpy(out, value.data(), 32);
  return CKR_OK;
}

CK_RV MasterKeyUnwrap(SlotRecord &slot) {
  const uint8_t *pin_hash = RolePinHash(slot);
  if (pin_hash == nullptr) return CKR_FUNCTION_FAILED;
  zyn::Secret<32> role_key;
  zyn::Secret<64> plain;
  size_t plain_len = 0;
  if (RoleKey(slot, pin_hash, role_key.data()) != CKR_OK) return CKR_FUNCTION_FAILED;
  if (CbcCrypt(slot.keystoreCtx, role_key.data(), nullptr, slot.wrappedMasterKey, sizeof(slot.wrappedMasterKey),
               plain.data(), &plain_len, slot.guid) != CKR_OK ||
      plain_len != 32) {
    return CKR_FUNCTION_FAILED;
  }
  memcpy(slot.masterKey, plain.data(), 32);
  return CKR_OK;
}

CK_RV MasterKeyWrap(SlotRecord &slot, const uint8_t pin_hash[32], uint8_t wrapped[48]) {
  zyn::Secret<32> role_key;
  uint8_t out[64];
  size_t out_len = 0;
  if (RoleKey(slot, pin_hash, role_key.data()) != CKR_OK ||
      CbcCrypt(slot.keystoreCtx, nullptr, role_key.data(), slot.masterKey, 32, out, &out_len, slot.guid) != CKR_OK ||
      out_len != 48) {
    return CKR_FUNCTION_FAILED;
  }
  memcpy(wrapped, out, 48);
  return CKR_OK;
}

CK_RV CbcCrypt(FacadeContext *ctx, const uint8_t *decrypt_key, const uint8_t *encrypt_key, const uint8_t *in,
               size_t in_len, uint8_t *out, size_t *out_len, const uint8_t iv[16]) {
  if (in == nullptr || out == nullptr || out_len == nullptr || in_len > INT_MAX - 32) return CKR_FUNCTION_FAILED;
  zyn::SecretBytes scratch(in_len + 16);
  if (scratch.data() == nullptr) return CKR_FUNCTION_FAILED;
  memcpy(scratch.data(), in, in_len);
  size_t len = in_len;
  const EVP_CIPHER *cipher = ZYN_EVP_get_cipherbyname(ctx, "AES-256-CBC");
  EVP_CIPHER_CTX *cctx = (decrypt_key || encrypt_key) ? ZYN_EVP_CIPHER_CTX_new(ctx) : nullptr;
  bool ok = !(decrypt_key || encrypt_key) || (cipher != nullptr && cctx != nullptr);
  if (ok && decrypt_key != nullptr) {
    int n1 = 0, n2 = 0;
    ok = ZYN_EVP_DecryptInit(ctx, cctx, cipher, decrypt_key, iv) == 1 &&
         ZYN_EVP_DecryptUpdate(ctx, cctx, scratch.data(), &n1, in, static_cast<int>(in_len)) == 1 &&
         ZYN_EVP_DecryptFinal(ctx, cctx, scratch.data() + n1, &n2) == 1;
    len = ok ? static_cast<size_t>(n1 + n2) : 0;
  }
  if (ok && encrypt_key != nullptr) {
    int n1 = 0, n2 = 0;
    ok = ZYN_EVP_EncryptInit(ctx, cctx, cipher, encrypt_key, iv) == 1 &&
         ZYN_EVP_EncryptUpdate(ctx, cctx, out, &n1, scratch.data(), static_cast<int>(len)) == 1 &&
         ZYN_EVP_EncryptFinal(ctx, cctx, out + n1, &n2) == 1;
    len = ok ? static_cast<size_t>(n1 + n2) : 0;
  } else if (ok) {
    memcpy(out, scratch.data(), len);
  }
  if (cctx != nullptr) ZYN_EVP_CIPHER_CTX_free(ctx, cctx);
  *out_len = ok ? len : 0;
  return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV KeystoreDigest(SlotRecord &slot, uint8_t digest[32], uint8_t seal[48]) {
  struct stat st;
  if (slot.keystoreFd < 0 || fstat(slot.keystoreFd, &st) != 0) return CKR_FUNCTION_FAILED;
  zyn::SecretBytes block(kDigestBlock);
  uint8_t header[kHeaderSize];
  if (block.data() == nullptr || !ReadAt(slot.keystoreFd, header, kHeaderSize, 0)) return CKR_FUNCTION_FAILED;
  Sha256 sha(slot.keystoreCtx);
  sha.Update(header, kSoFailOffset);
  sha.Update(header + kTailOffset, kHeaderSize - kTailOffset);
  for (off_t at = kHeaderSize; at < st.st_size && sha.ok();) {
    size_t n = static_cast<size_t>(st.st_size - at) < kDigestBlock ? static_cast<size_t>(st.st_size - at)
                                                                   : kDigestBlock;
    if (!ReadAt(slot.keystoreFd, block.data(), n, at)) return CKR_FUNCTION_FAILED;
    sha.Update(block.data(), n);
    at += static_cast<off_t>(n);
  }
  for (size_t i = kReservedOffset; i < kDigestOffset; i++) {
    if (header[i] >= 0x80) sha.Update(header + i, 1);
  }
  if (!sha.Final(digest)) return CKR_FUNCTION_FAILED;
  if (seal == nullptr || RolePinHash(slot) == nullptr) return CKR_OK;
  if (MasterKeyUnwrap(slot) != CKR_OK) return CKR_FUNCTION_FAILED;
  size_t seal_len = 0;
  uint8_t sealed[64];
  CK_RV rv = CbcCrypt(slot.keystoreCtx, nullptr, slot.masterKey, digest, 32, sealed, &seal_len, slot.guid);
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  if (rv != CKR_OK || seal_len != 48) return CKR_FUNCTION_FAILED;
  memcpy(seal, sealed, 48);
  return CKR_OK;
}

CK_RV KeystoreSealCheck(SlotRecord &slot, const uint8_t digest[32]) {
  if (RolePinHash(slot) == nullptr) return CKR_OK;
  uint8_t stored[32];
  uint8_t seal[48];
  zyn::Secret<64> unsealed;
  size_t unsealed_len = 0;
  bool ok = ReadAt(slot.keystoreFd, stored, 32, kDigestOffset) && ReadAt(slot.keystoreFd, seal, 48, kSealOffset) &&
            MasterKeyUnwrap(slot) == CKR_OK &&
            CbcCrypt(slot.keystoreCtx, slot.masterKey, nullptr, seal, 48, unsealed.data(), &unsealed_len, slot.guid) ==
                CKR_OK &&
            unsealed_len == 32;
  bool stored_ok = zyn::ConstantTimeEqual(stored, digest, 32);
  bool seal_ok = zyn::ConstantTimeEqual(unsealed.data(), digest, 32);
  ok = ok && stored_ok && seal_ok;
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  if (ok) return CKR_OK;
  slot.soLoggedIn = 0;
  slot.userLoggedIn = 0;
  return CKR_DEVICE_MEMORY;
}

CK_RV KeystoreWrite(SlotRecord &slot, uint8_t *header) {
  // The master key is needed for the wrapped keys, the protected values and
  // the seal; without it nothing is changed.
  if (MasterKeyUnwrap(slot) != CKR_OK) return CKR_FUNCTION_FAILED;
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  uint64_t body_size = 0;
  if (!BodyMeasure(slot, &body_size)) return CKR_FUNCTION_FAILED;

  struct stat st;
  if (fstat(slot.keystoreFd, &st) != 0) return CKR_DEVICE_MEMORY;
  const off_t old_size = st.st_size;
  const off_t new_size = static_cast<off_t>(kHeaderSize + body_size);
  if (old_size < new_size) {
    // Reserve the space first, so a full disk leaves the old file untouched.
    zyn::SecretBytes zeros(static_cast<size_t>(new_size - old_size));
    if (zeros.data() == nullptr || !WriteAt(slot.keystoreFd, zeros.data(), zeros.size(), old_size)) {
      if (ftruncate(slot.keystoreFd, old_size) != 0) return CKR_DEVICE_MEMORY;
      return CKR_DEVICE_MEMORY;
    }
  }
  if (ftruncate(slot.keystoreFd, new_size) != 0) return CKR_DEVICE_MEMORY;

  memcpy(header + kMagicOffset, kMagic, 16);
  FormatHex16(kFormatVersion, header + kVersionOffset);
  memcpy(header + kLabelOffset, slot.tokenInfo.label, 32);
  CK_RV rv = MasterKeyUnwrap(slot);
  if (rv == CKR_OK && !IsAllZero(slot.soPinHash, 32) &&
      !WriteRole(slot, slot.soPinHash, header, kSoVerifierOffset, kSoPinSetOffset, kSoWrappedOffset)) {
    rv = CKR_FUNCTION_FAILED;
  }
  if (rv == CKR_OK && !IsAllZero(slot.userPinHash, 32) &&
      !WriteRole(slot, slot.userPinHash, header, kUserVerifierOffset, kUserPinSetOffset, kUserWrappedOffset)) {
    rv = CKR_FUNCTION_FAILED;
  }
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  if (rv != CKR_OK) return rv;
  header[kSoFailOffset] = static_cast<uint8_t>(slot.soFailCount);
  header[kUserFailOffset] = static_cast<uint8_t>(slot.userFailCount);

  uint64_t count = 0;
  uint64_t written = 0;
  if (lseek(slot.keystoreFd, kHeaderSize, SEEK_SET) < 0 || !BodyWrite(slot, &count, &written)) {
    return CKR_DEVICE_MEMORY;
  }
  if (written != body_size && ftruncate(slot.keystoreFd, static_cast<off_t>(kHeaderSize + written)) != 0) {
    return CKR_DEVICE_MEMORY;
  }
  FormatHex16(count, header + kCountOffset);
  if (!WriteAt(slot.keystoreFd, header, kHeaderSize, 0)) return CKR_DEVICE_MEMORY;
  if (KeystoreDigest(slot, header + kDigestOffset, header + kSealOffset) != CKR_OK) return CKR_FUNCTION_FAILED;
  if (!WriteAt(slot.keystoreFd, header, kHeaderSize, 0)) return CKR_DEVICE_MEMORY;
  return CKR_OK;
}

void TokenDropObjects(SlotRecord &slot) { LListDestroy(&slot.tokenObjects); }

CK_RV TokenLoad(SlotRecord &slot) {
  TokenDropObjects(slot);
  if (ProbeKeystore(slot) == KeystoreProbe::kNoFile) return CKR_CRYPTOKI_NOT_INITIALIZED;
  KeystoreOpen(slot, KeystoreAccess::kRead);
  OpenKeystore closer(slot);
  uint8_t header[kHeaderSize];
  uint64_t body_len = 0;
  CK_RV rv = TakeOverHeader(slot, header, &body_len);
  if (rv != CKR_OK) return rv;
  return LoadObjects(slot, header, body_len);
}

CK_RV TokenFlush(SlotRecord &slot) {
  if (slot.ctx == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!slot.userLoggedIn && !slot.soLoggedIn) return CKR_OK;
  if (slot.state == CKS_RO_PUBLIC_SESSION) return CKR_OK;
  if (ProbeKeystore(slot) == KeystoreProbe::kNoFile) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // A keystore that cannot be opened for writing (held by another process)
  // is reported, not silently skipped.
  if (KeystoreOpen(slot, KeystoreAccess::kReadWrite) != CKR_OK) return CKR_DEVICE_ERROR;
  OpenKeystore closer(slot);
  uint8_t header[kHeaderSize] = {};
  if (!ReadAt(slot.keystoreFd, header, kHeaderSize, 0)) memset(header, 0, sizeof(header));
  char now[kTimeTextSize];
  TimeText(now);
  if (slot.soLoggedIn) memcpy(header + kSoSavedOffset, now, kTimeTextSize);
  if (slot.userLoggedIn) memcpy(header + kUserSavedOffset, now, kTimeTextSize);
  return KeystoreWrite(slot, header);
}

CK_RV TokenUnload(SlotRecord &slot) {
  CK_RV rv = TokenFlush(slot);
  TokenDropObjects(slot);
  SlotForgetLogin(slot);
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  slot.tokenInitialized = 0;
  slot.userPinInitialized = 0;
  slot.userFailCount = 0;
  slot.soFailCount = 0;
  return rv;
}
