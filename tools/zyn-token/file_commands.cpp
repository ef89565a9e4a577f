// zyn-token audit and check: they read the token's files directly, without a
// login. The keystore check uses the library's own keystore code (linked in),
// so it judges a file exactly as the token does.
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "commands.h"
#include "token/keystore.h"
#include "token/keystore_file.h"
#include "pins.h"
#include "pylzyns.h"
#include "secure.h"

namespace {

std::string SlotFile(CK_SLOT_ID slot, const char *suffix) {
  return KeystoreFolder() + "/Slot" + std::to_string(slot) + suffix;
}

// Files names the files a command reads: --file, the slot's file, or both slots' existing ones.
std::vector<std::string> Files(const Args &args, const char *suffix) {
  if (args.Has("file")) return {args.Get("file")};
  if (args.Has("slot")) return {SlotFile(SlotOption(args), suffix)};
  std::vector<std::string> files;
  for (CK_SLOT_ID slot : {0, 1}) {
    if (access(SlotFile(slot, suffix).c_str(), F_OK) == 0) files.push_back(SlotFile(slot, suffix));
  }
  if (files.empty()) throw Failure{std::string("no Slot0") + suffix + " or Slot1" + suffix + " in " + KeystoreFolder()};
  return files;
}

std::vector<std::string> Split(const std::string &line) {
  std::vector<std::string> fields;
  size_t start = 0, comma;
  while ((comma = line.find(',', start)) != std::string::npos) {
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

std::string Trim(const std::string &s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// An audit record: technology, GUID, PID, time, slot, label, role, user,
// function, result. The label is free text and may hold commas, so it is
// what lies between the first five fields and the last four.
struct AuditRecord {
  std::string time, slot, label, role, user, function, result;
};

bool ParseRecord(const std::string &line, AuditRecord *r) {
  std::vector<std::string> f = Split(line);
  if (f.size() < 10 || f[0] == "Technology      ") return false;
  size_t n = f.size();
  std::string label = f[5];
  for (size_t i = 6; i + 4 < n; i++) label += "," + f[i];
  *r = {Trim(f[3]), Trim(f[4]), Trim(label), Trim(f[n - 4]), Trim(f[n - 3]), Trim(f[n - 2]), Trim(f[n - 1])};
  return true;
}

// Keystore header checks, on the header bytes alone.
bool IsHex(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (!isxdigit(p[i])) return false;
  }
  return true;
}

bool AllZero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (p[i] != 0) return false;
  }
  return true;
}

bool GuidWellFormed(const uint8_t *p) {
  for (size_t i = 0; i < keystore::kGuidTextSize; i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? p[i] != '-' : !isxdigit(p[i])) return false;
  }
  return p[14] == '4' && strchr("89abAB", p[19]) != nullptr;
}

// TimeWellFormed accepts "Www Mmm dd hh:mm:ss yyyy" plus a blank and a zero
// byte, or an empty field when never_written_ok (no save in that role yet).
bool TimeWellFormed(const uint8_t *p, bool never_written_ok) {
  if (never_written_ok && AllZero(p, keystore::kTimeTextSize)) return true;
  static const char kShape[] = "aaa aaa 99 99:99:99 9999 ";
  for (size_t i = 0; i + 1 < sizeof(kShape); i++) {
    bool ok = kShape[i] == 'a' ? (isalpha(p[i]) || p[i] == '-') : kShape[i] == '9' ? isdigit(p[i]) : p[i] == kShape[i];
    if (!ok) return false;
  }
  return p[25] == 0;
}

struct RolePin {
  const PinSource &source;
  CK_USER_TYPE user_type;
  const char *name;
  size_t verifier_at, set_at;
};
const RolePin kRoles[] = {
    {kUserPin, CKU_USER, "user", keystore::kUserVerifierOffset, keystore::kUserPinSetOffset},
    {kSoPin, CKU_SO, "security officer", keystore::kSoVerifierOffset, keystore::kSoPinSetOffset},
};

// Checker judges one keystore file: its header fields here, its digest, body,
// PINs and seal through the library's own keystore code (KeystoreInspect).
class Checker {
 public:
  Checker(const std::string &path, FacadeContext *ctx) : path_(path), ctx_(ctx) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  ~Checker() {
    if (fd_ >= 0) close(fd_);
  }

  std::vector<std::string> Run(const Args &args) {
    if (fd_ < 0) return {"cannot open: " + std::string(strerror(errno))};
    KeystoreReport report;
    if (ctx_ == nullptr) return {"cannot be checked: no crypto module below the token library"};
    if (KeystoreInspect(ctx_, fd_, CKU_USER, nullptr, 0, &report) != CKR_OK) return {"cannot be read"};
    if (!report.has_header || pread(fd_, h_, sizeof(h_), 0) != static_cast<ssize_t>(sizeof(h_))) {
      return {"shorter than the 4096-byte header"};
    }
    Header(report.body_objects);
    if (!report.digest_ok) Problem("the file digest does not match: the file was changed outside the library");
    Journal();
    for (const RolePin &role : kRoles) {
      bool pin_given = args.Has(role.source.file_option) || args.Has(role.source.env_option);
      if (pin_given && report.digest_ok) Seal(role, ReadPin(args, role.source));
    }
    return problems_;
  }

  std::vector<std::string> notes;

 private:
  void Problem(const std::string &text) { problems_.push_back(text); }

  void Header(size_t body_objects) {
    using namespace keystore;
    if (memcmp(h_ + kMagicOffset, kMagic, 16) != 0) Problem("the magic is not \"TOV PKCS#11     \": not a keystore");
    if (!IsHex(h_ + kVersionOffset, 16)) {
      Problem("the format version is not 16 hexadecimal digits");
    } else {
      unsigned long long version =
          strtoull(std::string(h_ + kVersionOffset, h_ + kVersionOffset + 16).c_str(), nullptr, 16);
      if (version < 1 || version > kFormatVersion) Problem("format version " + std::to_string(version) + " is unknown");
      notes.push_back("format version " + std::to_string(version));
    }
    notes.push_back("label '" + Trim(std::string(h_ + kLabelOffset, h_ + kLabelOffset + 32)) + "'");
    if (!GuidWellFormed(h_ + kGuidOffset)) Problem("the GUID is not a well-formed version-4 UUID");
    if (!TimeWellFormed(h_ + kCreatedOffset, false)) Problem("the creation time is garbled");
    if (!TimeWellFormed(h_ + kSoSavedOffset, true) || !TimeWellFormed(h_ + kUserSavedOffset, true)) {
      Problem("a time of the last save is garbled");
    }
    if (!IsHex(h_ + kCountOffset, 16)) {
      Problem("the object count is not 16 hexadecimal digits");
    } else {
      size_t counted = strtoull(std::string(h_ + kCountOffset, h_ + kCountOffset + 16).c_str(), nullptr, 16);
      if (counted != body_objects) {
        Problem("the header counts " + std::to_string(counted) + " objects, the body holds " +
                std::to_string(body_objects));
      }
      notes.push_back(std::to_string(body_objects) + " token objects");
    }
    for (const RolePin &role : kRoles) {
      bool has_verifier = !AllZero(h_ + role.verifier_at, 32);
      if (h_[role.set_at] > 1 || (h_[role.set_at] == 1) != has_verifier) {
        Problem(std::string("the ") + role.name + " PIN mark disagrees with its verifier");
      }
      notes.push_back(std::string(role.name) + " PIN " + (has_verifier ? "set" : "not set"));
    }
    notes.push_back("failed logins: security officer " + std::to_string(h_[kSoFailOffset]) + ", user " +
                    std::to_string(h_[kUserFailOffset]));
  }

  // Journal notes a save that was cut short: the token finishes it from the
  // journal beside the keystore the next time it opens the file.
  void Journal() {
    const std::string suffix = ".kst";
    if (path_.size() < suffix.size() || path_.compare(path_.size() - suffix.size(), suffix.size(), suffix) != 0) return;
    std::string journal = path_.substr(0, path_.size() - suffix.size()) + ".jnl";
    if (JournalPending(journal.c_str()))
      notes.push_back("an interrupted save waits in " + journal + "; the next open finishes it");
  }

  // Seal checks a role's PIN against its verifier and the seal with the
  // master key that PIN unwraps; like a login, but nothing is written.
  void Seal(const RolePin &role, const zyn::SecretBytes &pin) {
    KeystoreReport report;
    if (KeystoreInspect(ctx_, fd_, role.user_type, pin.data(), pin.size(), &report) != CKR_OK) {
      return Problem("the PIN cannot be hashed (no crypto module)");
    }
    if (!report.pin_matches) return Problem(std::string("the ") + role.name + " PIN does not match the keystore");
    if (!report.seal_ok)
      return Problem("the seal does not match: the file was not written by a holder of the master key");
    notes.push_back(std::string(role.name) + " PIN and seal verified");
  }

  std::string path_;
  FacadeContext *ctx_;
  int fd_ = -1;
  uint8_t h_[keystore::kHeaderSize] = {};
  std::vector<std::string> problems_;
};

// CryptoContext brings up a facade context on the crypto module below the
// token library's folder, for the keystore's digest and PIN hashing.
FacadeContext *CryptoContext(const Args &args) {
  std::string library = args.Has("module") ? args.Get("module") : DefaultLibraryPath();
  std::string dir = library.substr(0, library.rfind('/'));
  StatusRecord status;
  FacadeContext *ctx = ZYN_Init(&status, dir.c_str());
  if (ctx == nullptr) return nullptr;
  ZYN_SetValue(ctx, &status, ZYN_FIPS_APPROVED_MODE, "off");
  if (ZYN_Attach(ctx, &status) == 2) {
    ZYN_Cleanup(ctx, &status);
    return nullptr;
  }
  return ctx;
}

}  // namespace

int RunAudit(const Args &args) {
  std::vector<std::string> files = Files(args, ".aud");
  printf("%-25s %-4s %-24s %-6s %-16s %-16s %s\n", "time", "slot", "label", "role", "user", "function", "result");
  size_t shown = 0;
  for (const std::string &path : files) {
    std::ifstream in(path);
    if (!in) throw Failure{"cannot read " + path + ": " + strerror(errno)};
    std::string line;
    AuditRecord r;
    while (std::getline(in, line)) {
      if (!ParseRecord(line, &r)) continue;
      if (args.Has("function") && r.function != args.Get("function")) continue;
      if (args.Has("result") && r.result != args.Get("result")) continue;
      printf("%-25s %-4s %-24s %-6s %-16s %-16s %s\n", r.time.c_str(), r.slot.c_str(), r.label.c_str(), r.role.c_str(),
             r.user.c_str(), r.function.c_str(), r.result.c_str());
      shown++;
    }
  }
  printf("%zu records\n", shown);
  return 0;
}

int RunCheck(const Args &args) {
  std::vector<std::string> files = Files(args, ".kst");
  FacadeContext *ctx = CryptoContext(args);
  size_t bad = 0;
  for (const std::string &path : files) {
    Checker checker(path, ctx);
    std::vector<std::string> problems = checker.Run(args);
    printf("%s: %s\n", path.c_str(), problems.empty() ? "OK" : "DAMAGED");
    for (const std::string &note : checker.notes) printf("  %s\n", note.c_str());
    for (const std::string &problem : problems) printf("  problem: %s\n", problem.c_str());
    bad += problems.empty() ? 0 : 1;
  }
  if (ctx != nullptr) {
    StatusRecord status;
    ZYN_Cleanup(ctx, &status);
  }
  if (bad) throw Failure{std::to_string(bad) + " of " + std::to_string(files.size()) + " keystores fail the check"};
  return 0;
}
