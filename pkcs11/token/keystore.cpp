#include "token/keystore.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "objects/attribute_rules.h"
#include "objects/object_text.h"
#include "secure.h"
#include "token/keystore_file.h"
#include "token/pointer_map.h"

using namespace keystore;

namespace {

constexpr size_t kMaxRootLength = 4084;
constexpr size_t kPathSize = 4096;
constexpr int kPinHashRounds = 20;
constexpr int kRoleKeyRounds = 10;

// Where an object's block lies in the body last read or written.
struct StoredText {
  uint64_t fingerprint;  // of the object in memory when its block was read or made
  size_t at;             // the block: body[at, at + len), protected values encrypted
  size_t len;
  uint64_t generation;  // the save that last wrote it
};

// What a stat shows of a keystore file: device, inode, link count, size,
// change and modification times. Any write of the file changes one, and so
// does removing or replacing it (its link count falls, its change time moves),
// also as seen through a descriptor opened before.
struct FileLook {
  uint64_t v[7];
  static FileLook Of(const struct stat &st) {
    return {{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_nlink),
             static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
             static_cast<uint64_t>(st.st_mtim.tv_nsec),
             static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_ctim.tv_nsec)}};
  }
  bool operator==(const FileLook &) const = default;
};

// The look of the keystore file when a refresh last found it unchanged, read
// without any lock: a sequence count, odd while a writer changes the fields,
// tells a reader that its copy may be torn.
class SeenFile {
 public:
  // Every access is sequentially consistent (plain loads on x86): a reader
  // that saw any field of a newer write also sees the odd count before it.
  bool Matches(const FileLook &look) const {
    const uint64_t before = seq_.load();
    if ((before & 1) != 0) return false;
    bool same = valid_.load();
    for (size_t i = 0; i < kFields; i++) same = same && v_[i].load() == look.v[i];
    return same && seq_.load() == before;
  }
  void Store(const FileLook &look) { Write(&look); }
  void Forget() { Write(nullptr); }

 private:
  static constexpr size_t kFields = sizeof(FileLook::v) / sizeof(uint64_t);
  void Write(const FileLook *look) {
    std::lock_guard<std::mutex> guard(writer_);
    seq_.fetch_add(1);
    valid_.store(look != nullptr);
    for (size_t i = 0; i < kFields; i++) v_[i].store(look != nullptr ? look->v[i] : 0);
    seq_.fetch_add(1);
  }
  std::mutex writer_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> valid_{false};
  std::atomic<uint64_t> v_[kFields] = {};
};

// What this process knows of its slot's keystore file besides the objects.
struct SlotStore {
  bool known = false;                          // header and body describe the file as last read or written
  uint8_t header[kHeaderSize] = {};            // the header as last read or written
  uint64_t size = 0;                           // the file length then
  FileLook stamp = {};                         // the file's identity and times then (fstat)
  std::string body;                            // the body then, byte for byte
  PointerMap<ObjectRecord, StoredText> texts;  // block of each object in memory
  ObjectBlock handles;                         // the handles of the last load, registered in one step
  LListNode *kept = nullptr;                   // wiped records of the last logout, freed at the next drop
  uint64_t generation = 0;                     // saves made
  std::atomic<unsigned> changed{0};            // keystore_field bits to write from memory at the next save
  std::atomic<bool> dirty{false};              // token objects changed in memory since the last save
  SeenFile seen;  // the file as a stat showed it when found unchanged; only valid while known
  // Read-only descriptors of the keystore file that TokenSeenUnchanged looks
  // at (a stat of a descriptor walks no path); -1 while none. Each was opened
  // on its own, so threads using different ones share no kernel count. The
  // ones they replace stay open until the next replacement (or
  // finalisation), as a reader may still use one.
  static constexpr size_t kWatches = 8;
  std::atomic<int> watch[kWatches] = {-1, -1, -1, -1, -1, -1, -1, -1};
  std::vector<int> retired;                // under the slot mutex
  std::atomic<int64_t> path_looked_at{0};  // CLOCK_MONOTONIC_COARSE nanoseconds of the last stat of the path

  std::string_view Text(const StoredText &stored) const { return std::string_view(body).substr(stored.at, stored.len); }
};

SlotStore &StoreOf(const SlotRecord &slot) {
  static SlotStore *stores = new SlotStore[kSlotCount];  // lives as long as the process
  return stores[slot.id < kSlotCount ? slot.id : 0];
}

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

bool LoggedIn(const SlotRecord &slot) { return slot.userLoggedIn || slot.soLoggedIn; }

// A role's header fields in the keystore and its marks in the slot record.
struct Role {
  size_t verifier_at;
  size_t pin_set_at;
  size_t wrapped_at;
  size_t fail_at;
  unsigned pin_field;
  uint32_t SlotRecord::*fail_count;
  std::atomic<int32_t> SlotRecord::*logged_in;
  uint8_t (SlotRecord::*pin_hash)[32];
  CK_RV no_pin;  // the answer when the role has no PIN
};
constexpr Role kSoRole = {kSoVerifierOffset,       kSoPinSetOffset,        kSoWrappedOffset,
                          kSoFailOffset,           keystore_field::kSoPin, &SlotRecord::soFailCount,
                          &SlotRecord::soLoggedIn, &SlotRecord::soPinHash, CKR_CRYPTOKI_NOT_INITIALIZED};
constexpr Role kUserRole = {kUserVerifierOffset,       kUserPinSetOffset,        kUserWrappedOffset,
                            kUserFailOffset,           keystore_field::kUserPin, &SlotRecord::userFailCount,
                            &SlotRecord::userLoggedIn, &SlotRecord::userPinHash, CKR_USER_PIN_NOT_INITIALIZED};

// WriteRole stores the verifier, the PIN-set mark and the master key (in
// slot.masterKey) wrapped under the role key of its PIN hash into the header.
bool WriteRole(SlotRecord &slot, const Role &role, uint8_t *header) {
  const uint8_t *pin_hash = slot.*role.pin_hash;
  uint8_t verifier[32];
  uint8_t wrapped[48];
  if (PinHash(slot, pin_hash, 32, verifier) != CKR_OK || MasterKeyWrap(slot, pin_hash, wrapped) != CKR_OK) {
    return false;
  }
  memcpy(header + role.verifier_at, verifier, 32);
  header[role.pin_set_at] = 1;
  memcpy(header + role.wrapped_at, wrapped, 48);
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

// The master key of the logged-in role for one load or save, unwrapped once.
class MasterKey {
 public:
  explicit MasterKey(SlotRecord &slot) {
    ok_ = MasterKeyUnwrap(slot) == CKR_OK;
    if (ok_) memcpy(key_.data(), slot.masterKey, 32);
    zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  }
  bool ok() const { return ok_; }
  const uint8_t *data() const { return key_.data(); }

  // The callback the object text code asks for the key.
  static bool Copy(void *arg, uint8_t key[32]) {
    auto *self = static_cast<MasterKey *>(arg);
    if (self == nullptr || !self->ok_) return false;
    memcpy(key, self->key_.data(), 32);
    return true;
  }

 private:
  zyn::Secret<32> key_;
  bool ok_ = false;
};

ProtectedValueCipher CipherFor(SlotRecord &slot, uint64_t format_version, MasterKey *key) {
  return ProtectedValueCipher{slot.keystoreCtx, slot.guid, format_version, MasterKey::Copy, key};
}

// The file digest over a whole keystore image: header bytes 0-355 and
// 444-4095, the body, then each reserved byte 358-363 of 0x80 or more.
bool DigestOf(FacadeContext *ctx, const uint8_t *image, size_t len, uint8_t digest[32]) {
  if (len < kHeaderSize) return false;
  Sha256 sha(ctx);
  sha.Update(image, kSoFailOffset);
  sha.Update(image + kTailOffset, len - kTailOffset);
  for (size_t i = kReservedOffset; i < kDigestOffset; i++) {
    if (image[i] >= 0x80) sha.Update(image + i, 1);
  }
  return sha.Final(digest);
}

// A 64-bit fingerprint of an object's attributes (types, lengths, values): a
// save reuses an object's stored text while it is unchanged.
uint64_t Fingerprint(ObjectRecord *object) {
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  auto mix = [&h](uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
  };
  LListVisit(
      &object->attributes,
      [](void *item, void *arg) {
        auto *attribute = static_cast<AttributeRecord *>(item);
        auto &m = *static_cast<decltype(mix) *>(arg);
        m(attribute->type);
        m(attribute->length);
        const auto *p = static_cast<const uint8_t *>(attribute->value);
        size_t n = attribute->value != nullptr ? attribute->length : 0;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
          uint64_t word;
          memcpy(&word, p + i, 8);
          m(word);
        }
        uint64_t tail = 0;
        if (n > i) memcpy(&tail, p + i, n - i);  // an empty value has no bytes (and may have no buffer)
        m(tail);
        return true;
      },
      &mix);
  return h;
}

void PathOf(const SlotRecord &slot, const char *suffix, char out[kPathSize]) {
  if (!KeystorePath(slot.id, suffix, out, kPathSize)) out[0] = 0;
}

}  // namespace

bool IsAllZero(const uint8_t *p, size_t len) {
  uint8_t acc = 0;
  for (size_t i = 0; i < len; i++) acc |= p[i];
  return acc == 0;
}

namespace {

// The keystore folder: the one named to C_Initialize (root=), else
// ZYN_PKCS11_ROOT, else the current folder; resolved at the first use and
// again after the named folder changed.
struct KeystoreRoot {
  std::mutex lock;  // guards the resolution
  std::atomic<bool> done{false};
  char dir[PATH_MAX + 1];
  const char *resolved;            // dir, or null when the folder is refused
  char named[kMaxRootLength + 2];  // from C_Initialize, empty when none; one byte more tells a text too long
};
KeystoreRoot g_root;

const char *ResolveKeystoreDirectory() {
  const bool named = g_root.named[0] != '\0';
  const char *root = named ? g_root.named : getenv("ZYN_PKCS11_ROOT");
  if (root == nullptr) {
    // Not set: the current folder, as always.
    if (realpath("./", g_root.dir) == nullptr) snprintf(g_root.dir, sizeof(g_root.dir), "./");
    return g_root.dir;
  }
  struct stat st;
  if (strlen(root) > kMaxRootLength || realpath(root, g_root.dir) == nullptr || stat(g_root.dir, &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    // A set but unusable root is refused: a token must never appear silently
    // in whatever folder the program runs in.
    SafetyNote("KeystoreDirectory", named ? "root=" : "ZYN_PKCS11_ROOT");
    return nullptr;
  }
  return g_root.dir;
}

}  // namespace

const char *KeystoreDirectory() {
  if (!g_root.done.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(g_root.lock);
    if (!g_root.done.load(std::memory_order_relaxed)) {
      g_root.resolved = ResolveKeystoreDirectory();
      g_root.done.store(true, std::memory_order_release);
    }
  }
  return g_root.resolved;
}

void KeystoreRootSet(const char *root) {
  char named[sizeof(g_root.named)];
  snprintf(named, sizeof(named), "%s", root != nullptr ? root : "");
  std::lock_guard<std::mutex> guard(g_root.lock);
  if (strcmp(named, g_root.named) == 0) return;
  memcpy(g_root.named, named, sizeof(named));
  g_root.done.store(false, std::memory_order_release);
}

bool KeystorePath(CK_SLOT_ID id, const char *suffix, char *out, size_t out_len) {
  const char *dir = KeystoreDirectory();
  if (dir == nullptr || out_len == 0) {
    if (out_len > 0) out[0] = 0;
    return false;
  }
  size_t dir_len = strlen(dir);
  const char *sep = (dir_len > 0 && dir[dir_len - 1] != '/') ? "/" : "";
  int n = snprintf(out, out_len, "%s%sSlot%lu%s", dir, sep, static_cast<unsigned long>(id), suffix);
  return n > 0 && static_cast<size_t>(n) < out_len;
}

KeystoreProbe ProbeKeystore(SlotRecord &slot) {
  char path[kPathSize];
  PathOf(slot, ".kst", path);
  int fd = -1;
  if (path[0] == 0 || SafeOpenFile(path, O_RDONLY, false, &fd) != SafeOpen::kOpened) return KeystoreProbe::kNoFile;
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
  PathOf(slot, ".kst", path);
  if (path[0] == 0) return CKR_TOKEN_NOT_PRESENT;
  const bool read_only = access == KeystoreAccess::kRead;
  // Writes are synchronous: each one is on the disk when it returns.
  int fd = -1;
  SafeOpen opened =
      SafeOpenFile(path, read_only ? O_RDONLY : O_RDWR | O_DSYNC, access == KeystoreAccess::kReadWrite, &fd);
  if (opened == SafeOpen::kMissing) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (opened != SafeOpen::kOpened) return CKR_DEVICE_ERROR;
  if (!LockWait(fd, read_only ? F_RDLCK : F_WRLCK)) {
    close(fd);
    return CKR_DEVICE_ERROR;
  }
  slot.keystoreFd = fd;
  return CKR_OK;
}

void KeystoreClose(SlotRecord &slot) {
  if (slot.keystoreFd < 0) return;
  LockWait(slot.keystoreFd, F_UNLCK);
  close(slot.keystoreFd);
  slot.keystoreFd = -1;
}

uint64_t KeystoreFormatVersion(SlotRecord &slot) {
  slot.formatVersion = kFormatVersion;
  char text[17] = {};
  if (slot.keystoreFd >= 0 && ReadAll(slot.keystoreFd, text, 16, kVersionOffset)) {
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
    size_t n =
        static_cast<size_t>(st.st_size - at) < sizeof(zeros) ? static_cast<size_t>(st.st_size - at) : sizeof(zeros);
    if (!WriteAll(slot.keystoreFd, zeros, n, at)) break;
  }
  if (ftruncate(slot.keystoreFd, 0) != 0) {
    // The file is removed below whatever its length.
  }
  KeystoreClose(slot);
  char path[kPathSize];
  char journal[kPathSize];
  PathOf(slot, ".kst", path);
  PathOf(slot, ".jnl", journal);
  JournalClear(journal);  // a journal of the old keystore must never be copied into a new one
  StoreOf(slot).known = false;
  StoreOf(slot).seen.Forget();
  return path[0] != 0 && unlink(path) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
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
  // Lower-case hex in groups of 4, 2, 2, 2 and 6 bytes (every audit record
  // writes one, so no format parsing).
  static const char kHex[] = "0123456789abcdef";
  size_t at = 0;
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = kHex[g[i] >> 4];
    out[at++] = kHex[g[i] & 0x0f];
  }
  out[at] = 0;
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

// ---- Reading, merging and writing the keystore ----

namespace {

// The journal's check value for a keystore image: SHA-256 over the header
// bytes the file digest leaves out (counters, reserved bytes, digest, seal).
// With the digest, which covers the rest, it covers every byte.
bool JournalCheck(FacadeContext *ctx, const uint8_t *image, uint8_t check[32]) {
  Sha256 sha(ctx);
  sha.Update(image + kSoFailOffset, kTailOffset - kSoFailOffset);
  return sha.Final(check);
}

// A journal is complete when its contents carry their own digest and check.
bool JournalComplete(const uint8_t *contents, size_t len, const uint8_t check[32], void *arg) {
  FacadeContext *ctx = static_cast<FacadeContext *>(arg);
  uint8_t digest[32];
  uint8_t expect[32];
  return len >= kHeaderSize && DigestOf(ctx, contents, len, digest) &&
         zyn::ConstantTimeEqual(digest, contents + kDigestOffset, 32) && JournalCheck(ctx, contents, expect) &&
         zyn::ConstantTimeEqual(expect, check, 32);
}

// A keystore image: the whole file as read under its lock, or its header
// beside the body this process keeps (a file nobody wrote since).
struct Image {
  zyn::SecretBytes bytes;  // the file, or only its header when the body is kept
  std::string_view kept;   // the kept body (SlotStore::body), not owned
  size_t size() const { return kept.data() != nullptr ? kHeaderSize + kept.size() : bytes.size(); }
  const uint8_t *header() const { return bytes.data(); }
  const char *body() const {
    return kept.data() != nullptr ? kept.data() : reinterpret_cast<const char *>(bytes.data()) + kHeaderSize;
  }
  size_t body_len() const { return kept.data() != nullptr ? kept.size() : bytes.size() - kHeaderSize; }
};

// OpenChecked opens the keystore with access and brings it to a consistent
// state first: a journal left by a crashed writer is finished (which needs the
// write lock, so a reader lets go of its read lock to take it).
CK_RV OpenChecked(SlotRecord &slot, KeystoreAccess access) {
  CK_RV rv = KeystoreOpen(slot, access);
  if (rv != CKR_OK) return rv;
  char journal[kPathSize];
  PathOf(slot, ".jnl", journal);
  if (!JournalPending(journal)) return CKR_OK;
  if (access == KeystoreAccess::kRead) {
    rv = KeystoreOpen(slot, KeystoreAccess::kUpdate);
    if (rv != CKR_OK) return rv;
  }
  rv = JournalRecover(journal, slot.keystoreFd, JournalComplete, slot.keystoreCtx);
  if (rv != CKR_OK) KeystoreClose(slot);
  return rv;
}

// Restamp takes the open file's look as the one of what memory knows; false
// when the file cannot be asked.
bool Restamp(SlotStore &store, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  store.stamp = FileLook::Of(st);
  return true;
}

// ReadImage reads the open keystore whole and checks its length and digest:
// CKR_DEVICE_MEMORY for a file shorter than a header or one changed outside
// the library.
CK_RV ReadImage(SlotRecord &slot, Image *image) {
  struct stat st;
  if (slot.keystoreFd < 0 || fstat(slot.keystoreFd, &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize)) {
    return CKR_DEVICE_MEMORY;
  }
  if (!image->bytes.Resize(static_cast<size_t>(st.st_size))) return CKR_HOST_MEMORY;
  if (!ReadAll(slot.keystoreFd, image->bytes.data(), image->size(), 0)) return CKR_DEVICE_MEMORY;
  uint8_t digest[32];
  if (!DigestOf(slot.keystoreCtx, image->header(), image->size(), digest)) return CKR_FUNCTION_FAILED;
  if (!zyn::ConstantTimeEqual(image->header() + kDigestOffset, digest, 32)) return CKR_DEVICE_MEMORY;
  return CKR_OK;
}

// Unchanged: the header read now is the one last read or written here.
bool Unchanged(const SlotStore &store, const uint8_t *header, uint64_t size) {
  return store.known && store.size == size && store.size == kHeaderSize + store.body.size() &&
         memcmp(store.header + kDigestOffset, header + kDigestOffset, 32 + 48) == 0 &&
         memcmp(store.header, header, kSoFailOffset) == 0;
}

// SameWithNoSaveUnderWay: under a shared lock, which a save holds
// exclusively, the open keystore fd still shows the look st and the header
// memory knows. A save under way when st was taken may have stamped the file
// before writing its header.
bool SameWithNoSaveUnderWay(const SlotStore &store, int fd, const struct stat &st) {
  if (!LockTry(fd, F_RDLCK)) return false;
  uint8_t header[kHeaderSize];
  struct stat now;
  const bool same = fstat(fd, &now) == 0 && FileLook::Of(now) == FileLook::Of(st) &&
                    ReadAll(fd, header, kHeaderSize, 0) && Unchanged(store, header, static_cast<uint64_t>(now.st_size));
  LockTry(fd, F_UNLCK);
  return same;
}

// ReadCurrentImage is ReadImage for a caller about to load the objects: a file
// nobody wrote since this process last read or wrote it is taken from memory,
// neither read nor digested again. That takes the look a stat shows, as it was
// then, and the same header: a write by a token in any process changes the
// header's digest, which covers the body, even a write within the same clock
// tick, which may leave the times as they were.
CK_RV ReadCurrentImage(SlotRecord &slot, Image *image) {
  const SlotStore &store = StoreOf(slot);
  struct stat st;
  if (!store.known || store.size != kHeaderSize + store.body.size() || fstat(slot.keystoreFd, &st) != 0 ||
      !(FileLook::Of(st) == store.stamp)) {
    return ReadImage(slot, image);
  }
  if (!image->bytes.Resize(kHeaderSize)) return CKR_HOST_MEMORY;
  if (!ReadAll(slot.keystoreFd, image->bytes.data(), kHeaderSize, 0) ||
      !Unchanged(store, image->header(), static_cast<uint64_t>(st.st_size))) {
    return ReadImage(slot, image);
  }
  image->kept = store.body;
  return CKR_OK;
}

bool SameGuid(const SlotRecord &slot, const uint8_t *header) {
  char ours[kGuidTextSize + 1];
  GuidText(slot.guid, ours);
  return memcmp(ours, header + kGuidOffset, kGuidTextSize) == 0;
}

// SameToken: the header belongs to the token last read or written here, not
// to one initialised anew since (which keeps the GUID but has a new creation
// time, and a new master key).
bool SameToken(const SlotRecord &slot, const uint8_t *header) {
  const SlotStore &store = StoreOf(slot);
  if (!SameGuid(slot, header)) return false;
  return !store.known || memcmp(store.header + kCreatedOffset, header + kCreatedOffset, kTimeTextSize) == 0;
}

uint64_t VersionOf(const uint8_t *header) {
  char text[17] = {};
  memcpy(text, header + kVersionOffset, 16);
  return strtoull(text, nullptr, 16);
}

// AdoptHeader takes over the header fields this process did not change
// itself: label, failure counters, PIN marks, GUID and format version.
void AdoptHeader(SlotRecord &slot, const uint8_t *header) {
  const unsigned changed = StoreOf(slot).changed;
  if ((changed & keystore_field::kLabel) == 0) memcpy(slot.tokenInfo.label, header + kLabelOffset, 32);
  if ((changed & keystore_field::kSoFailCount) == 0) slot.soFailCount = header[kSoFailOffset];
  if ((changed & keystore_field::kUserFailCount) == 0) slot.userFailCount = header[kUserFailOffset];
  slot.userPinInitialized = !IsAllZero(header + kUserVerifierOffset, 32) ? 1 : 0;
  slot.tokenInitialized = !IsAllZero(header + kSoVerifierOffset, 32) ? 1 : 0;
  char guid_text[kGuidTextSize + 1] = {};
  memcpy(guid_text, header + kGuidOffset, kGuidTextSize);
  GuidParse(guid_text, slot.guid);
  slot.formatVersion = VersionOf(header);
}

// Remember marks the image as what this process last read or wrote, with the
// open file's identity and times.
void Remember(SlotRecord &slot, const uint8_t *image, size_t size) {
  SlotStore &store = StoreOf(slot);
  store.seen.Forget();
  memcpy(store.header, image, kHeaderSize);
  store.size = size;
  store.known = Restamp(store, slot.keystoreFd);
}

std::vector<std::string_view> BlocksOf(const char *body, size_t len) {
  std::vector<std::string_view> blocks;
  SplitTokenObjectBlocks(
      body, len,
      [](const char *block, size_t n, void *arg) {
        static_cast<std::vector<std::string_view> *>(arg)->emplace_back(block, n);
      },
      &blocks);
  return blocks;
}

// TakeBlock parses the object of one block (a view into the store's body)
// into taken (the public ones only when public_only; in arena's memory) and
// remembers where its block lies while the file is of the current format.
void TakeBlock(SlotRecord &slot, std::string_view block, const ProtectedValueCipher &cipher, ObjectArena *arena,
               bool public_only, std::vector<ObjectRecord *> *taken) {
  ObjectRecord *object = ParseTokenObjectBlock(block.data(), block.size(), &cipher, arena);
  if (object == nullptr) return;
  // Nobody else reaches the object yet: one read lock for both reads.
  LListReadLock(&object->attributes);
  const bool take = !public_only || ObjectIsPublic(object);
  const uint64_t fingerprint = take ? Fingerprint(object) : 0;
  LListReadUnlock(&object->attributes);
  if (!take) {
    ObjectRelease(object);
    return;
  }
  SlotStore &store = StoreOf(slot);
  if (cipher.format_version == kFormatVersion) {
    const size_t at = static_cast<size_t>(block.data() - store.body.data());
    store.texts.Set(object, StoredText{fingerprint, at, block.size(), store.generation});
  }
  taken->push_back(object);
}

// AppendTaken gives the parsed objects (made in a handles_later arena) their
// handles, in one block while the slot holds none, and links them to the
// token-object list in one walk, their nodes carved from shared chunks.
void AppendTaken(SlotRecord &slot, const std::vector<ObjectRecord *> &taken) {
  SlotStore &store = StoreOf(slot);
  ObjectBlock block;
  ObjectArena nodes;
  if (ObjectsRegister(taken.data(), taken.size(), store.handles.first == 0 ? &block : nullptr) &&
      ObjectsAppend(&slot.tokenObjects, taken.data(), taken.size(), &nodes)) {
    if (block.first != 0) store.handles = block;
    return;
  }
  ObjectsForgetBlock(block);
  for (ObjectRecord *object : taken) {
    store.texts.Erase(object);
    ObjectRelease(object);
  }
}

// LoadBody replaces the token objects in memory by those of the image.
void LoadBody(SlotRecord &slot, const Image &image, MasterKey *key) {
  SlotStore &store = StoreOf(slot);
  TokenDropObjects(slot);
  if (image.body() != store.body.data()) store.body.assign(image.body(), image.body_len());
  ProtectedValueCipher cipher = CipherFor(slot, VersionOf(image.header()), key);
  const std::vector<std::string_view> blocks = BlocksOf(store.body.data(), store.body.size());
  std::vector<ObjectRecord *> taken;
  taken.reserve(blocks.size());
  store.texts.Reserve(blocks.size());
  ObjectArena arena(true);
  for (std::string_view block : blocks) TakeBlock(slot, block, cipher, &arena, key == nullptr, &taken);
  AppendTaken(slot, taken);
  Remember(slot, image.header(), image.size());
  store.dirty = false;
}

// Checks the seal of the image with the master key: the file was written by
// someone who knew it.
bool SealMatches(SlotRecord &slot, const Image &image, const MasterKey &key) {
  zyn::Secret<64> unsealed;
  size_t n = 0;
  return CbcCrypt(slot.keystoreCtx, key.data(), nullptr, image.header() + kSealOffset, 48, unsealed.data(), &n,
                  slot.guid) == CKR_OK &&
         n == 32 && zyn::ConstantTimeEqual(unsealed.data(), image.header() + kDigestOffset, 32);
}

// LoadLoggedIn checks the seal and loads every object of the image; a seal
// that does not check logs both roles out.
CK_RV LoadLoggedIn(SlotRecord &slot, const Image &image, const Role &role) {
  memcpy(slot.wrappedMasterKey, image.header() + role.wrapped_at, 48);
  MasterKey key(slot);
  if (!key.ok() || !SealMatches(slot, image, key)) {
    SlotForgetLogin(slot);
    TokenDropObjects(slot);
    return CKR_DEVICE_MEMORY;
  }
  LoadBody(slot, image, &key);
  return CKR_OK;
}

const Role *LoggedInRole(const SlotRecord &slot) {
  if (slot.userLoggedIn) return &kUserRole;
  if (slot.soLoggedIn) return &kSoRole;
  return nullptr;
}

// Ends the login of a process whose token was re-initialised elsewhere and
// shows the new token's public objects.
void TakeReinitialised(SlotRecord &slot, const Image &image) {
  SlotForgetLogin(slot);
  if (slot.state != kStateFinalized) {
    slot.state = slot.rwSessionCount > 0 ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  }
  StoreOf(slot).changed = 0;
  AdoptHeader(slot, image.header());
  LoadBody(slot, image, nullptr);
}

// MergeImage takes another process's changes since the last read or write
// into memory, by object text (base: the body as last seen; the image: now on
// disk; memory: this process's objects): blocks new on disk are loaded,
// objects whose block left the disk and which this process has not changed
// leave memory. Header fields this process did not change are taken over. A
// token re-initialised elsewhere ends the login: CKR_DEVICE_ERROR then.
CK_RV MergeImage(SlotRecord &slot, const Image &image, MasterKey *key) {
  SlotStore &store = StoreOf(slot);
  if (!SameToken(slot, image.header()) || (key != nullptr && !SealMatches(slot, image, *key))) {
    const bool was_logged_in = LoggedIn(slot);
    TakeReinitialised(slot, image);
    return was_logged_in ? CKR_DEVICE_ERROR : CKR_OK;
  }
  AdoptHeader(slot, image.header());
  // Blocks of the old body no longer on disk, and disk blocks not in the old body.
  std::unordered_map<std::string_view, uint32_t> gone;
  for (std::string_view block : BlocksOf(store.body.data(), store.body.size())) gone[block]++;
  std::string body(image.body(), image.body_len());
  std::vector<std::string_view> disk = BlocksOf(body.data(), body.size());
  std::vector<std::pair<size_t, size_t>> added;        // place and length in the new body
  std::unordered_map<std::string_view, size_t> where;  // a disk block's text -> its place in the new body
  for (std::string_view block : disk) {
    where.emplace(block, static_cast<size_t>(block.data() - body.data()));
    auto it = gone.find(block);
    if (it != gone.end() && it->second > 0) {
      it->second--;
    } else {
      added.emplace_back(static_cast<size_t>(block.data() - body.data()), block.size());
    }
  }
  struct Removal {
    std::unordered_map<std::string_view, uint32_t> *gone;
    SlotStore *store;
    std::vector<ObjectRecord *> objects;
  } removal{&gone, &store, {}};
  LListVisit(
      &slot.tokenObjects,
      [](void *item, void *arg) {
        auto *r = static_cast<Removal *>(arg);
        auto *object = static_cast<ObjectRecord *>(item);
        const StoredText *text = r->store->texts.Find(object);
        if (text == nullptr) return true;
        auto it = r->gone->find(r->store->Text(*text));
        if (it == r->gone->end() || it->second == 0 || Fingerprint(object) != text->fingerprint) return true;
        it->second--;
        r->objects.push_back(object);
        return true;
      },
      &removal);
  for (ObjectRecord *object : removal.objects) {
    store.texts.Erase(object);
    ObjectForget(object);
    LListRemove(&slot.tokenObjects, object);
  }
  // The objects that stay find their block in the new body (the same text may
  // lie anywhere); one whose block is gone is formatted anew at the next save.
  store.texts.ForEach([&](const ObjectRecord *, StoredText &stored) {
    auto it = where.find(store.Text(stored));
    if (it != where.end()) {
      stored.at = it->second;
    } else {
      stored.fingerprint = ~stored.fingerprint;
      stored.len = 0;
    }
  });
  gone.clear();
  where.clear();
  store.body.swap(body);
  ProtectedValueCipher cipher = CipherFor(slot, VersionOf(image.header()), key);
  std::vector<ObjectRecord *> taken;
  ObjectArena arena(true);
  for (const auto &[at, len] : added)
    TakeBlock(slot, std::string_view(store.body).substr(at, len), cipher, &arena, key == nullptr, &taken);
  AppendTaken(slot, taken);
  Remember(slot, image.header(), image.size());
  return CKR_OK;
}

// The new body: the blocks of every token object but `without`, copied from
// the old body for an unchanged object, else encrypted and formatted anew.
struct BodyBuild {
  SlotStore *store;
  const ObjectRecord *without;
  const ProtectedValueCipher *cipher;
  std::vector<std::pair<const ObjectRecord *, StoredText>> texts;  // where each block lands
  std::string body;
  bool ok;
};

bool BuildBody(SlotRecord &slot, BodyBuild *build) {
  build->body.reserve(build->store->body.size() + 4096);
  LListVisit(
      &slot.tokenObjects,
      [](void *item, void *arg) {
        auto *b = static_cast<BodyBuild *>(arg);
        auto *object = static_cast<ObjectRecord *>(item);
        if (object == b->without) return true;
        const uint64_t fingerprint = Fingerprint(object);
        const size_t at = b->body.size();
        const StoredText *stored = b->store->texts.Find(object);
        if (stored != nullptr && stored->fingerprint == fingerprint && stored->len != 0) {
          b->body.append(b->store->Text(*stored));
        } else {
          std::string block;
          if (!TokenObjectBlock(object, b->cipher, &block)) {
            b->ok = false;
            return false;
          }
          b->body.append(block);
          zyn::SecureZero(block.data(), block.size());
        }
        const size_t len = b->body.size() - at;
        if (len != 0) b->texts.push_back({object, StoredText{fingerprint, at, len, b->store->generation + 1}});
        return true;
      },
      build);
  return build->ok;
}

// FillHeader sets the fields a save writes into header (the file's header as
// it is now): magic, version, the fields marked changed, the save time of the
// logged-in role, the object count, digest and seal (over image).
CK_RV FillHeader(SlotRecord &slot, unsigned changed, bool stamp, uint8_t *image, size_t size, const MasterKey &key,
                 uint64_t count) {
  uint8_t *header = image;
  memcpy(header + kMagicOffset, kMagic, 16);
  FormatHex16(kFormatVersion, header + kVersionOffset);
  if (changed & keystore_field::kLabel) memcpy(header + kLabelOffset, slot.tokenInfo.label, 32);
  if (changed & keystore_field::kSoFailCount) header[kSoFailOffset] = static_cast<uint8_t>(slot.soFailCount);
  if (changed & keystore_field::kUserFailCount) header[kUserFailOffset] = static_cast<uint8_t>(slot.userFailCount);
  memcpy(slot.masterKey, key.data(), 32);
  bool ok = true;
  for (const Role *role : {&kSoRole, &kUserRole}) {
    if ((changed & role->pin_field) && !IsAllZero(slot.*role->pin_hash, 32)) ok = ok && WriteRole(slot, *role, header);
  }
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  if (!ok) return CKR_FUNCTION_FAILED;
  char now[kTimeTextSize];
  TimeText(now);
  if (stamp && slot.soLoggedIn) memcpy(header + kSoSavedOffset, now, kTimeTextSize);
  if (stamp && slot.userLoggedIn) memcpy(header + kUserSavedOffset, now, kTimeTextSize);
  FormatHex16(count, header + kCountOffset);
  uint8_t digest[32];
  uint8_t sealed[64];
  size_t sealed_len = 0;
  if (!DigestOf(slot.keystoreCtx, image, size, digest) ||
      CbcCrypt(slot.keystoreCtx, nullptr, key.data(), digest, 32, sealed, &sealed_len, slot.guid) != CKR_OK ||
      sealed_len != 48) {
    return CKR_FUNCTION_FAILED;
  }
  memcpy(header + kDigestOffset, digest, 32);
  memcpy(header + kSealOffset, sealed, 48);
  return CKR_OK;
}

// WriteOpen writes the token objects and the header (base: the file's
// header now) to the open keystore through the journal. Memory learns the new
// file only when the write succeeded. With restore, the file before the save
// is base_header and the store's body: a failed write in place puts it back.
CK_RV WriteOpen(SlotRecord &slot, const uint8_t *base_header, bool restore, unsigned changed,
                const ObjectRecord *without, const MasterKey &key) {
  SlotStore &store = StoreOf(slot);
  ProtectedValueCipher cipher = CipherFor(slot, kFormatVersion, const_cast<MasterKey *>(&key));
  BodyBuild build{&store, without, &cipher, {}, {}, true};
  if (!BuildBody(slot, &build)) return CKR_FUNCTION_FAILED;
  zyn::SecretBytes image(kHeaderSize + build.body.size());
  if (image.data() == nullptr) return CKR_HOST_MEMORY;
  memcpy(image.data(), base_header, kHeaderSize);
  memcpy(image.data() + kHeaderSize, build.body.data(), build.body.size());
  // A new keystore carries no save time yet.
  CK_RV rv = FillHeader(slot, changed, restore, image.data(), image.size(), key, build.texts.size());
  char journal[kPathSize];
  PathOf(slot, ".jnl", journal);
  uint8_t check[32];
  if (rv == CKR_OK && !JournalCheck(slot.keystoreCtx, image.data(), check)) rv = CKR_FUNCTION_FAILED;
  if (rv == CKR_OK) rv = JournalWrite(journal, image.data(), image.size(), check);
  if (rv == CKR_OK) {
    rv = WriteInPlace(slot.keystoreFd, image.data(), image.size());
    // A failed write in place is undone from the old file, and the journal
    // goes, so no later opener finishes a change this call reports as not
    // made. A new keystore that fails is erased by the caller.
    if (rv != CKR_OK && restore) {
      zyn::SecretBytes old(kHeaderSize + store.body.size());
      if (old.data() != nullptr) {
        memcpy(old.data(), base_header, kHeaderSize);
        memcpy(old.data() + kHeaderSize, store.body.data(), store.body.size());
        if (WriteInPlace(slot.keystoreFd, old.data(), old.size()) == CKR_OK) JournalClear(journal);
      }
    }
  }
  if (rv != CKR_OK) return rv;
  JournalClear(journal);
  // Memory now knows the file: its header, its body and where each object's block lies.
  store.generation++;
  for (auto &[object, stored] : build.texts) store.texts.Set(object, stored);
  if (store.texts.Size() > build.texts.size()) {
    store.texts.EraseIf(
        [&](const ObjectRecord *, const StoredText &stored) { return stored.generation != store.generation; });
  }
  store.body.swap(build.body);
  Remember(slot, image.data(), image.size());
  store.changed = 0;
  store.dirty = false;
  return CKR_OK;
}

}  // namespace

CK_RV KeystoreWrite(SlotRecord &slot, uint8_t *header) {
  if (slot.keystoreFd < 0) return CKR_DEVICE_ERROR;
  MasterKey key(slot);
  if (!key.ok()) return CKR_FUNCTION_FAILED;
  using namespace keystore_field;
  const unsigned everything = kSoPin | kUserPin | kSoFailCount | kUserFailCount | kLabel;
  StoreOf(slot).texts.Clear();
  StoreOf(slot).body.clear();
  return WriteOpen(slot, header, false, everything, nullptr, key);
}

void KeystoreMarkChanged(SlotRecord &slot, unsigned fields) { StoreOf(slot).changed |= fields; }

CK_RV KeystoreCheckPin(SlotRecord &slot, CK_USER_TYPE user_type, const uint8_t *pin, size_t pin_len,
                       bool load_objects) {
  if (user_type != CKU_SO && user_type != CKU_USER) return CKR_USER_TYPE_INVALID;
  const Role &role = user_type == CKU_SO ? kSoRole : kUserRole;
  CK_RV rv = OpenChecked(slot, KeystoreAccess::kUpdate);
  if (rv != CKR_OK) return rv;
  OpenKeystore closer(slot);
  Image image;
  if (CK_RV read = ReadCurrentImage(slot, &image); read != CKR_OK) return read;
  // The GUID salts the PIN hash: a token re-made elsewhere is taken as it is now.
  if (!SameToken(slot, image.header())) {
    TokenDropObjects(slot);
    StoreOf(slot).known = false;
    StoreOf(slot).seen.Forget();
    StoreOf(slot).changed = 0;
  }
  AdoptHeader(slot, image.header());
  uint32_t &fail_count = slot.*role.fail_count;
  if (PinLocked(fail_count)) return CKR_PIN_LOCKED;
  zyn::Secret<32> hash;
  zyn::Secret<32> verifier;
  if (PinHash(slot, pin, pin_len, hash.data()) != CKR_OK || PinHash(slot, hash.data(), 32, verifier.data()) != CKR_OK) {
    return CKR_FUNCTION_FAILED;
  }
  const uint8_t *stored = image.header() + role.verifier_at;
  if (IsAllZero(stored, 32) || image.header()[role.pin_set_at] == 0) return role.no_pin;
  const bool match = zyn::ConstantTimeEqual(stored, verifier.data(), 32);
  fail_count = match ? 0 : fail_count + 1;
  // The counter is written in place (it is outside the digest), and only when
  // it changes: a right PIN on a clean counter costs no synchronous write.
  const uint8_t count_byte = static_cast<uint8_t>(fail_count);
  if (count_byte != image.header()[role.fail_at] &&
      WriteAll(slot.keystoreFd, &count_byte, 1, static_cast<off_t>(role.fail_at))) {
    // The image follows the file, and a file known here stays known: the
    // write was this process's own.
    image.bytes.data()[role.fail_at] = count_byte;
    SlotStore &store = StoreOf(slot);
    store.seen.Forget();
    if (store.known) {
      store.header[role.fail_at] = count_byte;
      store.known = Restamp(store, slot.keystoreFd);
    }
  }
  if (!match) return CKR_PIN_INCORRECT;
  slot.*role.logged_in = 1;
  memcpy(slot.*role.pin_hash, hash.data(), 32);
  memcpy(slot.wrappedMasterKey, image.header() + role.wrapped_at, 48);
  return load_objects ? LoadLoggedIn(slot, image, role) : CKR_OK;
}

namespace {

// Every token object leaves the list: the handles of the load go in one
// step, the others in one batch, each before its object; visit sees every
// node first.
void DropAll(SlotRecord &slot, TakenVisit visit = nullptr, void *arg = nullptr, bool keep = false) {
  SlotStore &store = StoreOf(slot);
  const ObjectBlock handles = store.handles;
  store.handles = ObjectBlock{};
  LListNode *kept = store.kept;
  store.kept = nullptr;
  ObjectsReleaseKept(kept);
  ObjectsDropAll(&slot.tokenObjects, handles, visit, arg, keep ? &store.kept : nullptr);
  store.texts.Clear();
  store.seen.Forget();
}

// The blocks of the public objects of a chain being dropped.
struct PublicBlocks {
  SlotStore *store;
  std::vector<std::string_view> blocks;
  bool missing;  // a public object whose block is not known (an older format, say)
};

void NotePublicBlock(const LListNode *node, void *arg) {
  auto *kept = static_cast<PublicBlocks *>(arg);
  auto *object = static_cast<ObjectRecord *>(node->item);
  if (kept->missing || object == nullptr || __atomic_load_n(&node->deleted, __ATOMIC_RELAXED) != 0 ||
      !ObjectIsPublic(object))
    return;
  const StoredText *text = kept->store->texts.Find(object);
  kept->missing = text == nullptr || text->len == 0;
  if (!kept->missing) kept->blocks.push_back(kept->store->Text(*text));
}

}  // namespace

void TokenDropObjects(SlotRecord &slot) { DropAll(slot); }

CK_RV TokenLoad(SlotRecord &slot) {
  TokenDropObjects(slot);
  CK_RV rv = OpenChecked(slot, KeystoreAccess::kRead);
  if (rv != CKR_OK) return rv;
  OpenKeystore closer(slot);
  Image image;
  rv = ReadImage(slot, &image);
  if (rv != CKR_OK) return rv;
  StoreOf(slot).changed = 0;
  AdoptHeader(slot, image.header());
  zyn::SecureZero(slot.wrappedMasterKey, sizeof(slot.wrappedMasterKey));
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  const Role *role = LoggedInRole(slot);
  if (role != nullptr) return LoadLoggedIn(slot, image, *role);
  LoadBody(slot, image, nullptr);
  return CKR_OK;
}

void TokenObjectsChanged(SlotRecord &slot) { StoreOf(slot).dirty = true; }

void TokenMarkSaved(SlotRecord &slot) { StoreOf(slot).dirty = false; }

void TokenDropPrivate(SlotRecord &slot) {
  // The list goes in one step and the public objects come back from their
  // blocks in the body: no decrypted value stays. The walk that drops the
  // objects finds the public objects' blocks.
  PublicBlocks publics{&StoreOf(slot), {}, false};
  // The records are wiped now; their memory goes at the next drop (a login's
  // load, which then reuses it), which keeps the logout short.
  DropAll(slot, NotePublicBlock, &publics, true);
  if (publics.missing) {
    TokenLoad(slot);  // read them from the file instead
    return;
  }
  ProtectedValueCipher cipher = CipherFor(slot, kFormatVersion, nullptr);
  std::vector<ObjectRecord *> taken;
  ObjectArena arena(true);
  for (std::string_view block : publics.blocks) TakeBlock(slot, block, cipher, &arena, true, &taken);
  AppendTaken(slot, taken);
}

CK_RV TokenSave(SlotRecord &slot, const ObjectRecord *without) {
  if (slot.ctx == nullptr || slot.keystoreCtx == nullptr) return CKR_FUNCTION_FAILED;
  if (!LoggedIn(slot)) return CKR_USER_NOT_LOGGED_IN;
  MasterKey key(slot);
  if (!key.ok()) return CKR_FUNCTION_FAILED;
  CK_RV rv = OpenChecked(slot, KeystoreAccess::kUpdate);
  if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return CKR_DEVICE_ERROR;  // the keystore went away
  if (rv != CKR_OK) return rv;
  OpenKeystore closer(slot);
  // A file that is still the one last read or written here is not read again.
  uint8_t header[kHeaderSize];
  struct stat st;
  if (fstat(slot.keystoreFd, &st) != 0 || !ReadAll(slot.keystoreFd, header, kHeaderSize, 0)) return CKR_DEVICE_MEMORY;
  if (!Unchanged(StoreOf(slot), header, static_cast<uint64_t>(st.st_size))) {
    Image image;
    rv = ReadImage(slot, &image);
    if (rv != CKR_OK) return rv;  // a damaged keystore is never overwritten
    rv = MergeImage(slot, image, &key);
    if (rv != CKR_OK) return rv;
    memcpy(header, image.header(), kHeaderSize);
  }
  return WriteOpen(slot, header, true, StoreOf(slot).changed, without, key);
}

namespace {

bool SameFile(int fd, const struct stat &st) {
  struct stat other;
  return fd >= 0 && fstat(fd, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

// Makes fd (open at path on the file a refresh found unchanged, st) the
// first watched descriptor and opens the others, unless they watch that file
// already; takes fd.
void Watch(SlotStore &store, const char *path, int fd, const struct stat &st) {
  if (SameFile(store.watch[0].load(std::memory_order_acquire), st)) {
    close(fd);
    return;
  }
  // The descriptors replaced the time before are closed now: a reader that
  // still used one would only see some other file and take the slow path.
  for (int older : store.retired) close(older);
  store.retired.clear();
  for (size_t i = 0; i < SlotStore::kWatches; i++) {
    int opened = fd;
    if (i != 0 && (SafeOpenFile(path, O_RDONLY, false, &opened) != SafeOpen::kOpened || !SameFile(opened, st))) {
      if (opened >= 0) close(opened);
      opened = -1;  // its threads use the first
    }
    const int old = store.watch[i].exchange(opened, std::memory_order_acq_rel);
    if (old >= 0) store.retired.push_back(old);
  }
}

// The watched descriptor tells every change of the file it is open on, but
// not a folder put in the place of the keystore's: once a second the path
// itself is looked at too.
bool PathShowsSeen(const SlotRecord &slot, SlotStore &store) {
  constexpr int64_t kPathLookInterval = 1000000000;
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return false;
  const int64_t at = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  if (at - store.path_looked_at.load(std::memory_order_relaxed) < kPathLookInterval) return true;
  char path[kPathSize];
  PathOf(slot, ".kst", path);
  struct stat st;
  if (path[0] == 0 || lstat(path, &st) != 0 || !store.seen.Matches(FileLook::Of(st))) return false;
  store.path_looked_at.store(at, std::memory_order_relaxed);
  return true;
}

}  // namespace

bool TokenSeenUnchanged(const SlotRecord &slot) {
  SlotStore &store = StoreOf(slot);
  int fd = store.watch[ThreadIndex() % SlotStore::kWatches].load(std::memory_order_acquire);
  if (fd < 0) fd = store.watch[0].load(std::memory_order_acquire);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !store.seen.Matches(FileLook::Of(st))) return false;
  return PathShowsSeen(slot, store);
}

void TokenWatchClose(SlotRecord &slot) {
  SlotStore &store = StoreOf(slot);
  store.seen.Forget();
  for (std::atomic<int> &watch : store.watch) {
    const int fd = watch.exchange(-1);
    if (fd >= 0) close(fd);
  }
  for (int old : store.retired) close(old);
  store.retired.clear();
}

CK_RV TokenRefresh(SlotRecord &slot) {
  SlotStore &store = StoreOf(slot);
  if (slot.ctx == nullptr || slot.keystoreCtx == nullptr) return CKR_OK;
  char path[kPathSize];
  PathOf(slot, ".kst", path);
  int fd = -1;
  if (path[0] == 0) return CKR_OK;
  SafeOpen opened = SafeOpenFile(path, O_RDONLY, false, &fd);
  if (opened == SafeOpen::kMissing && !store.known) return CKR_OK;
  if (opened == SafeOpen::kOpened) {
    uint8_t header[kHeaderSize];
    struct stat st;
    // The clock is read first, so that any write after the stat is stamped
    // later than the times it shows.
    struct timespec before;
    const bool timed = clock_gettime(CLOCK_REALTIME_COARSE, &before) == 0;
    bool same = fstat(fd, &st) == 0 && ReadAll(fd, header, kHeaderSize, 0) &&
                Unchanged(store, header, static_cast<uint64_t>(st.st_size));
    // The file holds what memory knows (its digest covers the body): its
    // look now is the one of that, and lock-free readers may rely on it
    // once a stat can tell every later write.
    if (same) store.stamp = FileLook::Of(st);
    const bool trusted =
        same && timed && TimesSettled(st, before) && OnLocalFileSystem(fd) && SameWithNoSaveUnderWay(store, fd, st);
    if (trusted) {
      Watch(store, path, fd, st);
    } else {
      close(fd);
    }
    if (same) {
      AdoptHeader(slot, header);  // failure counters are written in place
      if (trusted) store.seen.Store(store.stamp);
      return CKR_OK;
    }
  }
  if (!store.known) return TokenLoad(slot);
  CK_RV rv = OpenChecked(slot, KeystoreAccess::kRead);
  if (rv != CKR_OK) return rv;
  OpenKeystore closer(slot);
  Image image;
  rv = ReadImage(slot, &image);
  if (rv != CKR_OK) return rv;
  if (!LoggedIn(slot)) return MergeImage(slot, image, nullptr);
  MasterKey key(slot);
  return MergeImage(slot, image, key.ok() ? &key : nullptr);
}

bool TokenFlushPending(const SlotRecord &slot) {
  if (slot.ctx == nullptr) return true;
  if (!LoggedIn(slot) || slot.state == CKS_RO_PUBLIC_SESSION) return false;
  const SlotStore &store = StoreOf(slot);
  return store.dirty || store.changed != 0;
}

CK_RV TokenFlush(SlotRecord &slot) {
  if (slot.ctx == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!TokenFlushPending(slot)) return CKR_OK;  // nothing to write
  return TokenSave(slot);
}

CK_RV TokenUnload(SlotRecord &slot) {
  CK_RV rv = TokenFlush(slot);
  TokenDropObjects(slot);
  SlotForgetLogin(slot);
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  StoreOf(slot).changed = 0;
  StoreOf(slot).dirty = false;
  slot.tokenInitialized = 0;
  slot.userPinInitialized = 0;
  slot.userFailCount = 0;
  slot.soFailCount = 0;
  return rv;
}

CK_RV KeystoreInspect(FacadeContext *ctx, int fd, CK_USER_TYPE user_type, const uint8_t *pin, size_t pin_len,
                      KeystoreReport *report) {
  *report = KeystoreReport{};
  struct stat st;
  if (ctx == nullptr || fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return CKR_DEVICE_ERROR;
  if (st.st_size < static_cast<off_t>(kHeaderSize)) return CKR_OK;
  report->has_header = true;
  Image image;
  if (!image.bytes.Resize(static_cast<size_t>(st.st_size))) return CKR_HOST_MEMORY;
  if (!ReadAll(fd, image.bytes.data(), image.size(), 0)) return CKR_DEVICE_ERROR;
  uint8_t digest[32];
  if (!DigestOf(ctx, image.header(), image.size(), digest)) return CKR_FUNCTION_FAILED;
  report->digest_ok = zyn::ConstantTimeEqual(image.header() + kDigestOffset, digest, 32);
  report->body_objects = BlocksOf(image.body(), image.body_len()).size();
  if (pin == nullptr) return CKR_OK;

  // A slot record of its own, as a login of the role would fill it.
  SlotRecord slot{};
  slot.keystoreCtx = ctx;
  slot.keystoreFd = fd;
  char guid_text[kGuidTextSize + 1] = {};
  memcpy(guid_text, image.header() + kGuidOffset, kGuidTextSize);
  GuidParse(guid_text, slot.guid);
  const Role &role = user_type == CKU_SO ? kSoRole : kUserRole;
  zyn::Secret<32> hash;
  zyn::Secret<32> verifier;
  CK_RV rv = CKR_OK;
  if (PinHash(slot, pin, pin_len, hash.data()) != CKR_OK || PinHash(slot, hash.data(), 32, verifier.data()) != CKR_OK) {
    rv = CKR_FUNCTION_FAILED;
  } else {
    const uint8_t *stored = image.header() + role.verifier_at;
    report->pin_matches = !IsAllZero(stored, 32) && zyn::ConstantTimeEqual(stored, verifier.data(), 32);
  }
  if (report->pin_matches) {
    slot.*role.logged_in = 1;
    memcpy(slot.*role.pin_hash, hash.data(), 32);
    memcpy(slot.wrappedMasterKey, image.header() + role.wrapped_at, 48);
    MasterKey key(slot);
    report->seal_ok = key.ok() && SealMatches(slot, image, key);
  }
  zyn::SecureZero(slot.*role.pin_hash, 32);
  zyn::SecureZero(slot.wrappedMasterKey, sizeof(slot.wrappedMasterKey));
  return rv;
}
