/*
 * Opens, locks, reads and rewrites the keystore's files, and hashes through the facade. Every open
 * here goes through SafeOpenFile except that of a folder to sync, and the descriptor it returns
 * feeds the positional ReadAll and WriteAll. JournalWrite stores the new contents first,
 * WriteInPlace then puts them into the keystore, and JournalClear wipes the magic last; after a
 * crash JournalRecover repeats the copy from the journal. That order matters, because the keystore
 * may be half written while only the journal is complete.
 */
#include "token/keystore_file.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "secure.h"

// The facade's trace (present in the same library).
void TraceNote(const char *source, const char *function, const char *key, const char *value);

namespace {

constexpr int kDefaultLockWaitMs = 3000;
std::atomic<int> g_lock_wait_ms{kDefaultLockWaitMs};

// The head of a journal that holds a complete keystore: magic, length and
// the writer's check value; a cleared journal has no magic.
constexpr char kJournalMagic[8] = {'Z', 'Y', 'N', 'J', 'R', 'N', 'L', '2'};
// The magic is at byte 0, the length at 8, the check value at 16, and the contents start at 48.
constexpr size_t kJournalHeadSize = 8 + 8 + 32;

void SleepMicroseconds(long us) {
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

// Monotonic time, so setting the system clock neither stretches nor cuts short a lock wait.
long long NowMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Readability by others is not judged: mode 0644 passes, 0664 does not. The owner is compared with
// the effective user, so root's file is refused for an ordinary user.
bool SafeKind(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Makes the new entry of path durable in its folder.
void SyncFolderOf(const char *path) {
  // dirname may change the string it is given, so it works on a copy.
  char copy[4096];
  snprintf(copy, sizeof(copy), "%s", path);
  int dir = open(dirname(copy), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

// A full disk, quota or file-size limit is CKR_DEVICE_MEMORY; anything else a device error.
CK_RV WriteFailure() {
  // Reads errno, so it has to run before any other call that could overwrite it.
  return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR;
}

// Lowest byte first, whatever the machine's own order: 4096 (0x1000) is stored as 00 10 followed
// by six zero bytes.
void StoreLength(uint64_t value, uint8_t out[8]) {
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t LoadLength(const uint8_t in[8]) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; i--) value = value << 8 | in[i];
  return value;
}

}  // namespace

// Each step runs only if the one before it succeeded, so a missing context or digest ends in ok()
// being false instead of a call on a null pointer.
Sha256::Sha256(FacadeContext *ctx) : ctx_(ctx) {
  md_ = ctx_ != nullptr ? ZYN_EVP_get_digestbyname(ctx_, "SHA256") : nullptr;
  md_ctx_ = md_ != nullptr ? ZYN_EVP_MD_CTX_new(ctx_) : nullptr;
  fresh_ = md_ctx_ != nullptr ? ZYN_EVP_MD_CTX_new(ctx_) : nullptr;
  fresh_ok_ = fresh_ != nullptr && ZYN_EVP_DigestInit(ctx_, fresh_, md_) == 1;
  Reset();
}

Sha256::~Sha256() {
  if (md_ctx_ != nullptr) ZYN_EVP_MD_CTX_free(ctx_, md_ctx_);
  if (fresh_ != nullptr) ZYN_EVP_MD_CTX_free(ctx_, fresh_);
}

// A copy of the context initialised once: the PIN hash chains reset dozens
// of times a login.
void Sha256::Reset() { ok_ = md_ctx_ != nullptr && fresh_ok_ && ZYN_EVP_MD_CTX_copy(ctx_, md_ctx_, fresh_) == 1; }

// A failure sticks: once ok_ is false, later updates and Final do nothing until a Reset, so
// callers may check only the result of Final.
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
  // The first attempt never creates, so an existing file takes the same path whether or not create
  // is set. A link in the last path component fails with ELOOP, even a dangling one.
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
  // The check is made on the open descriptor, not on the path, so it judges the very file that
  // will be used even if the path is renamed meanwhile.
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

bool SafeFileStill(const char *path, dev_t dev, ino_t ino, struct stat *st) {
  // Device and inode are compared together, since an inode number is unique only within its file
  // system. On false, *st may describe a different file or be unset.
  return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW) == 0 && st->st_dev == dev && st->st_ino == ino &&
         SafeKind(*st);
}

void SetLockWaitMilliseconds(int ms) { g_lock_wait_ms = ms; }

bool LockTry(int fd, short type) {
  // Zeroed start and length cover the whole file, including bytes added later, and an open file
  // description lock requires l_pid to be zero. Such a lock is not lost when the process closes
  // another descriptor of the same file.
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool LockWait(int fd, short type) {
  const long long deadline = NowMilliseconds() + g_lock_wait_ms;
  long pause_us = 200;
  for (;;) {
    if (LockTry(fd, type)) return true;
    // Only a lock held elsewhere or an interruption is worth another try; other errors would just
    // repeat until the deadline.
    if (type == F_UNLCK || (errno != EAGAIN && errno != EACCES && errno != EINTR)) return false;
    // Tested after an attempt, so a wait of 0 ms still tries once.
    if (NowMilliseconds() >= deadline) return false;
    SleepMicroseconds(pause_us);
    // The pause doubles from 200 microseconds (400, 800 and so on) and stops growing at 25600, the
    // first value not below 20000.
    if (pause_us < 20000) pause_us *= 2;
  }
}

bool OnLocalFileSystem(int fd) {
  constexpr long kExt = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E, kTmpfs = 0x01021994, kOverlay = 0x794C7630;
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  const long type = static_cast<long>(fs.f_type);
  return type == kExt || type == kXfs || type == kBtrfs || type == kTmpfs || type == kOverlay;
}

bool TimesSettled(const struct stat &st, const struct timespec &before) {
  const auto ns = [](const struct timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  const int64_t newest = ns(st.st_ctim) > ns(st.st_mtim) ? ns(st.st_ctim) : ns(st.st_mtim);
  // With whole-second stamps, a file last changed in second 100 is settled from second 102 on;
  // during 101 the answer is still false.
  if (st.st_ctim.tv_nsec == 0) return newest / 1000000000 + 1 < static_cast<int64_t>(before.tv_sec);
  // Well over one tick of the coarse clock (1 to 10 ms).
  constexpr int64_t kTickMargin = 50000000;
  // With a newest time of 10.100 s, a clock of 10.140 s is too early and one of 10.160 s is
  // enough.
  return newest + kTickMargin < ns(before);
}

bool ReadAll(int fd, void *buf, size_t len, off_t offset) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    ssize_t n = pread(fd, p, len, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before len bytes, which is a failure here.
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
      // A write of zero bytes sets no errno, so one is supplied for WriteFailure to turn into
      // CKR_DEVICE_MEMORY.
      errno = ENOSPC;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

CK_RV JournalWrite(const char *journal_path, const uint8_t *contents, size_t len, const uint8_t check[32]) {
  int fd = -1;
  if (SafeOpenFile(journal_path, O_RDWR | O_DSYNC, true, &fd) != SafeOpen::kOpened) return CKR_DEVICE_ERROR;
  // The head and the contents are one synchronous write into the journal's
  // own blocks (it is never cut, so a save changes no metadata there); a torn
  // write leaves a journal whose contents do not verify.
  uint8_t head[kJournalHeadSize];
  memcpy(head, kJournalMagic, 8);
  StoreLength(len, head + 8);
  memcpy(head + 16, check, 32);
  CK_RV rv = CKR_OK;
  if (!WriteAll(fd, head, sizeof(head), 0) || !WriteAll(fd, contents, len, sizeof(head))) {
    // The result is taken before the magic is wiped, because that second write may change errno.
    rv = WriteFailure();
    static const uint8_t kNoMagic[8] = {};
    if (!WriteAll(fd, kNoMagic, sizeof(kNoMagic), 0)) rv = CKR_DEVICE_ERROR;
  }
  close(fd);
  return rv;
}

void JournalClear(const char *journal_path) {
  int fd = -1;
  if (SafeOpenFile(journal_path, O_RDWR, false, &fd) != SafeOpen::kOpened) return;
  static const uint8_t kNoMagic[8] = {};
  if (!WriteAll(fd, kNoMagic, sizeof(kNoMagic), 0)) {
    // A complete journal that stays holds the keystore's own contents: copying
    // it again changes nothing.
  }
  close(fd);
}

bool JournalPending(const char *journal_path) {
  struct stat st;
  if (lstat(journal_path, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;  // an unsafe journal: the opener refuses it
  if (st.st_size < static_cast<off_t>(kJournalHeadSize)) return false;
  int fd = -1;
  // A journal that cannot be opened counts as pending, so the caller is not told that nothing is
  // waiting.
  if (SafeOpenFile(journal_path, O_RDONLY, false, &fd) != SafeOpen::kOpened) return true;
  uint8_t magic[8] = {};
  bool pending = ReadAll(fd, magic, sizeof(magic), 0) && memcmp(magic, kJournalMagic, 8) == 0;
  close(fd);
  return pending;
}

CK_RV JournalRecover(const char *journal_path, int keystore_fd, JournalVerify verify, void *arg) {
  int fd = -1;
  SafeOpen opened = SafeOpenFile(journal_path, O_RDWR, false, &fd);
  if (opened == SafeOpen::kMissing) return CKR_OK;
  if (opened != SafeOpen::kOpened) return CKR_DEVICE_ERROR;
  struct stat st;
  CK_RV rv = CKR_OK;
  uint8_t head[kJournalHeadSize];
  if (fstat(fd, &st) == 0 && ReadAll(fd, head, sizeof(head), 0) && memcmp(head, kJournalMagic, 8) == 0) {
    const uint64_t len = LoadLength(head + 8);
    // The subtraction cannot wrap, since a full head was just read. Bytes beyond len may be left
    // from an earlier, longer journal and are ignored.
    if (len <= static_cast<uint64_t>(st.st_size) - sizeof(head)) {
      zyn::SecretBytes contents(static_cast<size_t>(len));
      if (contents.data() != nullptr && ReadAll(fd, contents.data(), contents.size(), sizeof(head)) &&
          verify(contents.data(), contents.size(), head + 16, arg)) {
        rv = WriteInPlace(keystore_fd, contents.data(), contents.size());
      }
    }
  }
  static const uint8_t kNoMagic[8] = {};
  // The magic goes only after a successful copy or when nothing was copied; after a failed copy it
  // stays, so the next recovery can try again.
  if (rv == CKR_OK && !WriteAll(fd, kNoMagic, sizeof(kNoMagic), 0)) rv = CKR_DEVICE_ERROR;
  close(fd);
  return rv;
}

CK_RV WriteInPlace(int fd, const uint8_t *contents, size_t len) {
  struct stat st;
  if (fstat(fd, &st) != 0) return CKR_DEVICE_ERROR;
  if (!WriteAll(fd, contents, len, 0)) return WriteFailure();
  // st holds the size from before the write: going from 9000 to 6000 bytes leaves 3000 old bytes
  // at the end, which would otherwise be taken as part of the body.
  if (static_cast<size_t>(st.st_size) > len) {
    if (ftruncate(fd, static_cast<off_t>(len)) != 0 || fdatasync(fd) != 0) return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}
