#include "token/audit.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "objects/value_names.h"
#include "token/keystore.h"
#include "token/keystore_file.h"

namespace {

constexpr size_t kNameMax = 255;
constexpr size_t kPasswdBuffer = 4096;

const char *UserTypeText(int code) {
  switch (code) {
    case kAuditSo: return "SO  ";
    case kAuditUser: return "User";
    case kAuditSo | kAuditUser: return "Both??";
    default: return "None";
  }
}

// LookUpName writes the login name of uid, or "<unknown>". A name found is
// kept for the process: reading the user database costs more than the rest of
// a login or logout, and every one writes a record.
void LookUpName(uid_t uid, char *out, size_t out_len) {
  static std::mutex mutex;
  static uid_t known_uid;
  static char known_name[kNameMax + 1];  // empty until a name was found
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (known_name[0] != 0 && known_uid == uid) {
      snprintf(out, out_len, "%s", known_name);
      return;
    }
  }
  snprintf(out, out_len, "<unknown>");
  char *work = new (std::nothrow) char[kPasswdBuffer];
  if (work == nullptr) return;
  struct passwd entry;
  struct passwd *found = nullptr;
  if (getpwuid_r(uid, &entry, work, kPasswdBuffer, &found) == 0 && found != nullptr) {
    snprintf(out, out_len, "%s", found->pw_name);
    std::lock_guard<std::mutex> lock(mutex);
    known_uid = uid;
    snprintf(known_name, sizeof(known_name), "%s", found->pw_name);
  }
  delete[] work;
}

void UserName(char *out, size_t out_len) {
  const uid_t real = getuid();
  const uid_t effective_uid = geteuid();
  LookUpName(real, out, out_len);
  if (effective_uid == real) return;
  char effective[kNameMax + 1];
  LookUpName(effective_uid, effective, sizeof(effective));
  std::string whole = std::string(out) + "(" + effective + ")";
  snprintf(out, out_len, "%.*s", static_cast<int>(kNameMax), whole.c_str());
}

const char *ResultName(CK_RV result) {
  if (result & CKR_VENDOR_DEFINED) return "Vendor defined";
  const char *name = ValueName(NameTable::kReturnCode, result);
  return name != nullptr ? name : "(unknown)";
}

// AppendWhole writes text with one write(); a short write is cut off again, so
// the file holds the whole text or none of it.
bool AppendWhole(int fd, const std::string &text) {
  ssize_t n;
  do {
    n = write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(text.size())) return true;
  if (n > 0) {
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end >= n) (void)!ftruncate(fd, end - n);
  }
  return false;
}

// The audit file of a slot stays open between records: a login or logout
// then costs one stat of the path and one write instead of an open, checks and
// a close. The stat makes sure the path still names that very file and that it
// is still safe; else it is opened again, as the first time.
struct OpenAudit {
  std::mutex lock;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;  // the path it was opened under (the keystore folder may change)

  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
    path.clear();
  }
  // A descriptor for path with *st its stat, or -1.
  int For(const char *at, struct stat *st) {
    if (fd >= 0 && path == at && SafeFileStill(at, dev, ino, st)) return fd;
    Close();
    int opened = -1;
    if (SafeOpenFile(at, O_WRONLY | O_APPEND, true, &opened) != SafeOpen::kOpened) return -1;
    if (fstat(opened, st) != 0) {
      close(opened);
      return -1;
    }
    fd = opened;
    dev = st->st_dev;
    ino = st->st_ino;
    path = at;
    return fd;
  }
};

OpenAudit &AuditOf(CK_SLOT_ID slot_id) {
  static OpenAudit *files = new OpenAudit[2];  // lives as long as the process
  return files[slot_id == kFipsSlot ? 1 : 0];
}

}  // namespace

const char *AuditHeaderLine() {
  static char line[256];
  if (line[0] == 0) {
    snprintf(line, sizeof(line), "%-16s,%-36s,%-17s,%-25s,%s,%-28s,%s,%s,%s,%s\n", "Technology", "Keystore GUID", "PID",
             "timestamp", "slot#", "keystore label", "UserType", "User name", "function called", "result of call");
  }
  return line;
}

void AuditRecordLine(const SlotRecord &slot, int user_type, const char *function, CK_RV result, char *out,
                     size_t out_len) {
  char guid[keystore::kGuidTextSize + 1];
  GuidText(slot.guid, guid);
  // "%-16ld" into a 16-byte buffer: left-aligned, at most 15 characters.
  char pid_wide[32];
  snprintf(pid_wide, sizeof(pid_wide), "%-16ld", static_cast<long>(getpid()));
  char pid[16] = {};
  memcpy(pid, pid_wide, 15);
  char when[keystore::kTimeTextSize];
  TimeText(when);  // 24 characters and a blank
  char label[33] = {};
  memcpy(label, slot.tokenInfo.label, 32);
  char user[kNameMax + 1];
  UserName(user, sizeof(user));
  char slot_number[24];
  snprintf(slot_number, sizeof(slot_number), "%d", static_cast<int>(slot.id));
  // The ten fields, comma-separated, then a newline; cut to out_len - 1 bytes
  // as snprintf would.
  const char *fields[] = {keystore::kMagic,
                          guid,
                          pid,
                          when,
                          slot_number,
                          label,
                          UserTypeText(user_type),
                          user,
                          function != nullptr ? function : "",
                          ResultName(result)};
  if (out_len == 0) return;
  size_t at = 0;
  auto put = [&](const char *text, size_t n) {
    n = n < out_len - 1 - at ? n : out_len - 1 - at;
    memcpy(out + at, text, n);
    at += n;
  };
  for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); i++) {
    if (i != 0) put(",", 1);
    put(fields[i], strlen(fields[i]));
  }
  put("\n", 1);
  out[at] = 0;
}

CK_RV AuditWrite(CK_SLOT_ID slot_id, int user_type, const char *function, CK_RV result) {
  if (slot_id != kPlainSlot && slot_id != kFipsSlot) return CKR_SLOT_ID_INVALID;
  char path[4096];
  if (!KeystorePath(slot_id, ".aud", path, sizeof(path))) return CKR_FUNCTION_FAILED;
  char line[1024];
  {
    // The GUID and the label change under the slot lock (a keystore taken over).
    SlotRecord &slot = Token().slots[slot_id];
    SlotLock lock(slot);
    AuditRecordLine(slot, user_type, function, result, line, sizeof(line));
  }
  // Opened like the keystore: no links or FIFOs followed, only the user's own
  // file that nobody else may write, created 0600.
  OpenAudit &file = AuditOf(slot_id);
  std::lock_guard<std::mutex> guard(file.lock);
  struct stat st;
  const int fd = file.For(path, &st);
  if (fd < 0) return CKR_FUNCTION_FAILED;
  // An empty file gets the header with its first record, also when an earlier
  // attempt created the file but could not write to it.
  std::string record = st.st_size == 0 ? std::string(AuditHeaderLine()) + line : std::string(line);
  if (AppendWhole(fd, record)) return CKR_OK;
  file.Close();  // the next record starts from a fresh open
  return CKR_FUNCTION_FAILED;
}

void AuditClose(CK_SLOT_ID slot_id) {
  if (slot_id != kPlainSlot && slot_id != kFipsSlot) return;
  OpenAudit &file = AuditOf(slot_id);
  std::lock_guard<std::mutex> guard(file.lock);
  file.Close();
}
