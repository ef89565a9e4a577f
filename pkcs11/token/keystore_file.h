// The keystore's files on disk: safe opening, record locks with bounded waits
// and the journal that makes a rewrite crash-safe. Only the keystore code
// (keystore.cpp) and the audit writer open these files.
//
// Every file is opened with O_NOFOLLOW and O_NONBLOCK (a planted link or FIFO
// is never followed or waited on) and must be a regular file owned by the
// effective user that neither group nor others may write; a new file is
// created with O_EXCL and mode 0600.
//
// A rewrite of the keystore goes through its journal ("Slot<id>.jnl"): the
// complete new contents behind a head (magic, length, check value) are written
// and synced there first, then the keystore is written in place and synced,
// then the journal is marked empty. A crash before the journal is complete
// leaves the keystore untouched (the torn journal does not verify); a crash
// after leaves a complete journal that the next opener copies into the
// keystore. The keystore itself is never replaced by a rename: other processes
// hold record locks on it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "pkcs11/pkcs11.h"

#include "pylzyns.h"

// How a safe open ended.
enum class SafeOpen {
  kOpened,
  kMissing,  // no such file (and not asked to create it)
  kUnsafe,   // a link, FIFO, foreign or loosely-permitted file: refused
  kFailed,   // any other error
};

// SafeOpenFile opens path with flags (O_RDONLY or O_RDWR plus extras such as
// O_DSYNC or O_APPEND); create makes a missing file with O_EXCL and 0600.
// *fd receives the descriptor when kOpened.
SafeOpen SafeOpenFile(const char *path, int flags, bool create, int *fd);

// SafeFileStill tells, without following a link, whether path still names
// the file dev/ino and that file still passes the checks of SafeOpenFile
// (regular, the user's own, writable by nobody else); *st receives its stat.
// One stat: a descriptor kept open between calls is checked this way.
bool SafeFileStill(const char *path, dev_t dev, ino_t ino, struct stat *st);

// LockWait places a whole-file record lock (F_RDLCK, F_WRLCK or F_UNLCK) on
// the open file description, retrying for up to the lock wait (a few
// seconds); false when another holder keeps it for longer.
bool LockWait(int fd, short type);

// LockTry is LockWait without the wait: one attempt.
bool LockTry(int fd, short type);

// SetLockWaitMilliseconds changes the bound of LockWait (tests).
void SetLockWaitMilliseconds(int ms);

// OnLocalFileSystem: a stat of the open file fd can tell every write of it
// (a network file system may answer from a cache).
bool OnLocalFileSystem(int fd);

// TimesSettled tells whether every write from now on changes the times of
// the file st was taken of: its times are older than any stamp such a write
// can get. `before` is the coarse real-time clock read before the stat; a
// write is stamped from that clock, rounded down to the second where the file
// system keeps whole seconds only (a ctime without nanoseconds).
bool TimesSettled(const struct stat &st, const struct timespec &before);

// ReadAll / WriteAll: positional reads and writes that go on after short
// transfers and interruptions; false when not every byte moved.
bool ReadAll(int fd, void *buf, size_t len, off_t offset);
bool WriteAll(int fd, const void *buf, size_t len, off_t offset);

// JournalWrite stores contents (len bytes) in the journal at journal_path
// behind a head with the length and check (the writer's 32-byte check value),
// in one synchronous write. CKR_OK, CKR_DEVICE_MEMORY when the disk is full,
// CKR_DEVICE_ERROR otherwise.
CK_RV JournalWrite(const char *journal_path, const uint8_t *contents, size_t len, const uint8_t check[32]);

// JournalClear marks the journal empty once the keystore holds its contents.
void JournalClear(const char *journal_path);

// JournalVerify tells whether contents with their check value are a complete
// keystore.
using JournalVerify = bool (*)(const uint8_t *contents, size_t len, const uint8_t check[32], void *arg);

// JournalRecover runs with the keystore open read/write under its write lock:
// a journal whose contents verify is copied into the keystore (and synced),
// then the journal is marked empty; one that does not verify is only marked
// empty. CKR_OK when the keystore is consistent afterwards, CKR_DEVICE_ERROR
// when the copy failed or the journal is unsafe.
CK_RV JournalRecover(const char *journal_path, int keystore_fd, JournalVerify verify, void *arg);

// JournalPending: the journal holds a write not yet marked done (or is not a
// safe file, which its opener then refuses).
bool JournalPending(const char *journal_path);

// WriteInPlace writes contents at offset 0 of the keystore, cuts the file to
// len and syncs it. CKR_OK, CKR_DEVICE_MEMORY (disk full) or CKR_DEVICE_ERROR.
CK_RV WriteInPlace(int fd, const uint8_t *contents, size_t len);

// Sha256 runs SHA-256 through the facade on one context.
class Sha256 {
 public:
  explicit Sha256(FacadeContext *ctx);
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  void Reset();
  void Update(const void *data, size_t len);
  bool Final(uint8_t out[32]);
  bool ok() const { return ok_; }

 private:
  FacadeContext *ctx_;
  const EVP_MD *md_ = nullptr;
  EVP_MD_CTX *md_ctx_ = nullptr;
  EVP_MD_CTX *fresh_ = nullptr;  // initialised once; Reset copies it
  bool fresh_ok_ = false;
  bool ok_ = false;
};

// SafetyNote writes a trace note about a refused file or folder.
void SafetyNote(const char *what, const char *path);
