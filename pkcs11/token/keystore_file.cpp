#include "token/keystore_file.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "secure.h"

// The facade's trace (present in the same library).
void TraceNote(const char *source, const char *function, const char *key, const char *value);

namespace {

constexpr int kDefaultLockWaitMs = 3000;
std::atomic<int> g_lock_wait_ms{kDefaultLockWaitMs};

// The seal that ends a complete journal.
constexpr char kJournalMagic[8] = {'Z', 'Y', 'N', 'J', 'R', 'N', 'L', '1'};
constexpr size_t kSealSize = 8 + 8 + 32;

void SleepMicroseconds(long us) {
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

long long NowMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool SafeKind(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Makes the new entry of path durable in its folder.
void SyncFolderOf(const char *path) {
  char copy[4096];
  snprintf(copy, sizeof(copy), "%s", path);
  int dir = open(dirname(copy), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

// A full disk, quota or file-size limit is CKR_DEVICE_MEMORY; anything else a device error.
CK_RV WriteFailure() {
  return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR;
}

void StoreLength(uint64_t value, uint8_t out[8]) {
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t LoadLength(const uint8_t in[8]) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; i--) value = value << 8 | in[i];
  return value;
}

bool SealOf(FacadeContext *ctx, const uint8_t *contents, size_t len, uint8_t seal[kSealSize]) {
  memcpy(seal, kJournalMagic, 8);
  StoreLength(len, seal + 8);
  Sha256 sha(ctx);
  sha.Update(contents, len);
  return sha.Final(seal + 16);
}

}  // namespace

Sha256::Sha256(FacadeContext *ctx) : ctx_(ctx) {
  md_ = ctx_ != nullptr ? ZYN_EVP_get_digestbyname(ctx_, "SHA256") : nullptr;
  md_ctx_ = md_ != nullptr ? ZYN_EVP_MD_CTX_new(ctx_) : nullptr;
  Reset();
}

Sha256::~Sha256() {
  if (md_ctx_ != nullptr) ZYN_EVP_MD_CTX_free(ctx_, md_ctx_);
}

void Sha256::Reset() { ok_ = md_ctx_ != nullptr && ZYN_EVP_DigestInit(ctx_, md_ctx_, md_) == 1; }

void Sha256::Update(const void *data, size_t len) {
  ok_ = ok_ && (len == 0 || ZYN_EVP_DigestUpdate(ctx_, md_ctx_, data, len) == 1);
}

bool Sha256::Final(uint8_t out[32]) {
  unsigned int n = 0;
  ok_ = ok_ && ZYN_EVP_DigestFinal(ctx_, md_ctx_, out, &n) == 1 && n == 32;
  return ok_;
}

void SafetyNote(const char *what, const char *path) { TraceNote("keystore", what, "refused", path); }

SafeOpen SafeOpenFile(const char *path, int flags, bool create, int *fd) {
  *fd = -1;
  const int base = flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int opened = open(path, base);
  if (opened < 0 && errno == ENOENT && create) {
    opened = open(path, base | O_CREAT | O_EXCL, 0600);
    if (opened >= 0) SyncFolderOf(path);
    if (opened < 0 && errno == EEXIST) opened = open(path, base);  // made by another process meanwhile
  }
  if (opened < 0) {
    if (errno == ENOENT) return SafeOpen::kMissing;
    if (errno == ELOOP || errno == ENXIO) {
      SafetyNote("SafeOpenFile", path);
      return SafeOpen::kUnsafe;
    }
    return SafeOpen::kFailed;
  }
  struct stat st;
  if (fstat(opened, &st) != 0 || !SafeKind(st)) {
    close(opened);
    SafetyNote("SafeOpenFile", path);
    return SafeOpen::kUnsafe;
  }
  // Regular files never block; reads and writes go on in the normal mode.
  fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK);
  *fd = opened;
  return SafeOpen::kOpened;
}

void SetLockWaitMilliseconds(int ms) { g_lock_wait_ms = ms; }

bool LockWait(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  const long long deadline = NowMilliseconds() + g_lock_wait_ms;
  long pause_us = 200;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (type == F_UNLCK || (errno != EAGAIN && errno != EACCES && errno != EINTR)) return false;
    if (NowMilliseconds() >= deadline) return false;
    SleepMicroseconds(pause_us);
    if (pause_us < 20000) pause_us *= 2;
  }
}

bool ReadAll(int fd, void *buf, size_t len, off_t offset) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    ssize_t n = pread(fd, p, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool WriteAll(int fd, const void *buf, size_t len, off_t offset) {
  auto *p = static_cast<const uint8_t *>(buf);
  while (len > 0) {
    ssize_t n = pwrite(fd, p, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

CK_RV JournalWrite(FacadeContext *ctx, const char *journal_path, const uint8_t *contents, size_t len) {
  uint8_t seal[kSealSize];
  if (!SealOf(ctx, contents, len, seal)) return CKR_FUNCTION_FAILED;
  int fd = -1;
  if (SafeOpenFile(journal_path, O_RDWR | O_DSYNC, true, &fd) != SafeOpen::kOpened) return CKR_DEVICE_ERROR;
  // The contents and their seal are one synchronous write; the seal is only
  // valid once every byte before it is there.
  zyn::SecretBytes whole(len + kSealSize);
  CK_RV rv = CKR_OK;
  if (whole.data() == nullptr) {
    rv = CKR_HOST_MEMORY;
  } else {
    memcpy(whole.data(), contents, len);
    memcpy(whole.data() + len, seal, kSealSize);
    if (ftruncate(fd, 0) != 0 || !WriteAll(fd, whole.data(), whole.size(), 0)) rv = WriteFailure();
  }
  if (rv != CKR_OK && ftruncate(fd, 0) != 0) rv = CKR_DEVICE_ERROR;
  close(fd);
  return rv;
}

void JournalClear(const char *journal_path) {
  int fd = -1;
  if (SafeOpenFile(journal_path, O_RDWR, false, &fd) != SafeOpen::kOpened) return;
  if (ftruncate(fd, 0) != 0) {
    // A complete journal that stays holds the keystore's own contents: copying
    // it again changes nothing.
  }
  close(fd);
}

bool JournalPending(const char *journal_path) {
  struct stat st;
  return lstat(journal_path, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
}

CK_RV JournalRecover(FacadeContext *ctx, const char *journal_path, int keystore_fd) {
  int fd = -1;
  SafeOpen opened = SafeOpenFile(journal_path, O_RDWR, false, &fd);
  if (opened == SafeOpen::kMissing) return CKR_OK;
  if (opened != SafeOpen::kOpened) return CKR_DEVICE_ERROR;
  struct stat st;
  CK_RV rv = CKR_OK;
  if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) > kSealSize) {
    const size_t len = static_cast<size_t>(st.st_size) - kSealSize;
    zyn::SecretBytes whole(static_cast<size_t>(st.st_size));
    uint8_t expect[kSealSize];
    if (whole.data() != nullptr && ReadAll(fd, whole.data(), whole.size(), 0) &&
        LoadLength(whole.data() + len + 8) == len && SealOf(ctx, whole.data(), len, expect) &&
        zyn::ConstantTimeEqual(expect, whole.data() + len, kSealSize)) {
      rv = WriteInPlace(keystore_fd, whole.data(), len);
    }
  }
  if (rv == CKR_OK && ftruncate(fd, 0) != 0) rv = CKR_DEVICE_ERROR;
  close(fd);
  return rv;
}

CK_RV WriteInPlace(int fd, const uint8_t *contents, size_t len) {
  struct stat st;
  if (fstat(fd, &st) != 0) return CKR_DEVICE_ERROR;
  if (!WriteAll(fd, contents, len, 0)) return WriteFailure();
  if (static_cast<size_t>(st.st_size) > len) {
    if (ftruncate(fd, static_cast<off_t>(len)) != 0 || fdatasync(fd) != 0) return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}
