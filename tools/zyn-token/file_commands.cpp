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

struct RolePins {
  const PinSource &source;
  const char *name;
  size_t verifier_at, set_at, wrapped_at;
  decltype(SlotRecord::userLoggedIn) SlotRecord::*logged_in;
  uint8_t (SlotRecord::*pin_hash)[32];
};
const RolePins kRoles[] = {
    {kUserPin, "user", keystore::kUserVerifierOffset, keystore::kUserPinSetOffset, keystore::kUserWrappedOffset,
     &SlotRecord::userLoggedIn, &SlotRecord::userPinHash},
    {kSoPin, "security officer", keystore::kSoVerifierOffset, keystore::kSoPinSetOffset,
     keystore::kSoWrappedOffset, &SlotRecord::soLoggedIn, &SlotRecord::soPinHash},
};

// Checker holds the keystore open read-only in a slot record of its own, so
// that the library's digest, PIN-hash and seal functions work on it.
class Checker {
 public:
  Checker(const std::string &path, FacadeContext *ctx) : path_(path) {
    slot_.keystoreCtx = ctx;
    slot_.keystoreFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Checker() {
    if (slot_.keystoreFd >= 0) close(slot_.keystoreFd);
    zyn::SecureZero(&slot_, sizeof(slot_));
  }

  std::vector<std::string> Run(const Args &args) {
    struct stat st;
    if (slot_.keystoreFd < 0) return {"cannot open: " + std::string(strerror(errno))};
    if (fstat(slot_.keystoreFd, &st) != 0 || st.st_size < static_cast<off_t>(keystore::kHeaderSize) ||
        pread(slot_.keystoreFd, h_, sizeof(h_), 0) != static_cast<ssize_t>(sizeof(h_))) {
      return {"shorter than the 4096-byte header (" + std::to_string(st.st_size) + " bytes)"};
    }
    Header();
    Digest();
    for (const RolePins &role : kRoles) {
      bool pin_given = args.Has(role.source.file_option) || args.Has(role.source.env_option);
      if (pin_given && digest_ok_) Seal(role, ReadPin(args, role.source));
    }
    return problems_;
  }

  std::vector<std::string> notes;

 private:
  void Problem(const std::string &text) { problems_.push_back(text); }

  void Header() {
    using namespace keystore;
    if (memcmp(h_ + kMagicOffset, kMagic, 16) != 0) Problem("the magic is not \"TOV PKCS#11     \": not a keystore");
    if (!IsHex(h_ + kVersionOffset, 16)) {
      Problem("the format version is not 16 hexadecimal digits");
    } else {
      unsigned long long version = strtoull(std::string(h_ + kVersionOffset, h_ + kVersionOffset + 16).c_str(),
                                            nullptr, 16);
      slot_.formatVersion = version;
      if (version < 1 || version > kFormatVersion) Problem("format version " + std::to_string(version) + " is unknown");
      notes.push_back("format version " + std::to_string(version));
    }
    notes.push_back("label '" + Trim(std::string(h_ + kLabelOffset, h_ + kLabelOffset + 32)) + "'");
    if (!GuidWellFormed(h_ + kGuidOffset)) Problem("the GUID is not a well-formed version-4 UUID");
    if (!TimeWellFormed(h_ + kCreatedOffset, false)) Problem("the creation time is garbled");
    if (!TimeWellFormed(h_ + kSoSavedOffset, true) || !TimeWellFormed(h_ + kUserSavedOffset, true)) {
      Problem("a time of the last save is garbled");
    }
    if (!IsHex(h_ + kCountOffset, 16)) Problem("the object count is not 16 hexadecimal digits");
    for (const RolePins &role : kRoles) {
      bool has_verifier = !AllZero(h_ + role.verifier_at, 32);
      if (h_[role.set_at] > 1 || (h_[role.set_at] == 1) != has_verifier) {
        Problem(std::string("the ") + role.name + " PIN mark disagrees with its verifier");
      }
      notes.push_back(std::string(role.name) + " PIN " + (has_verifier ? "set" : "not set"));
    }
    notes.push_back("failed logins: security officer " + std::to_string(h_[kSoFailOffset]) + ", user " +
                    std::to_string(h_[kUserFailOffset]));
    char guid_text[37] = {};
    memcpy(guid_text, h_ + kGuidOffset, kGuidTextSize);
    GuidParse(guid_text, slot_.guid);
  }

  void Digest() {
    digest_ok_ = slot_.keystoreCtx != nullptr && KeystoreDigest(slot_, digest_, nullptr) == CKR_OK;
    if (!digest_ok_) return Problem("the digest cannot be computed (no crypto module)");
    if (!zyn::ConstantTimeEqual(digest_, h_ + keystore::kDigestOffset, 32)) {
      Problem("the file digest does not match: the file was changed outside the library");
    }
  }

  // Seal checks a role's PIN against its verifier and, with the master key it
  // unwraps, the sealed digest; like a login, but nothing is written.
  void Seal(const RolePins &role, const zyn::SecretBytes &pin) {
    zyn::Secret<32> hash, verifier;
    if (PinHash(slot_, pin.data(), pin.size(), hash.data()) != CKR_OK ||
        PinHash(slot_, hash.data(), 32, verifier.data()) != CKR_OK) {
      return Problem("the PIN cannot be hashed (no crypto module)");
    }
    if (!zyn::ConstantTimeEqual(verifier.data(), h_ + role.verifier_at, 32)) {
      return Problem(std::string("the ") + role.name + " PIN does not match the keystore");
    }
    slot_.*role.logged_in = 1;
    memcpy(slot_.*role.pin_hash, hash.data(), 32);
    memcpy(slot_.wrappedMasterKey, h_ + role.wrapped_at, 48);
    if (KeystoreSealCheck(slot_, digest_) != CKR_OK) {
      Problem("the seal does not match: the file was not written by a holder of the master key");
    } else {
      notes.push_back(std::string(role.name) + " PIN and seal verified");
    }
    slot_.userLoggedIn = slot_.soLoggedIn = 0;
    zyn::SecureZero(slot_.*role.pin_hash, 32);
  }

  std::string path_;
  SlotRecord slot_{};
  uint8_t h_[keystore::kHeaderSize] = {};
  uint8_t digest_[32] = {};
  bool digest_ok_ = false;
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
      printf("%-25s %-4s %-24s %-6s %-16s %-16s %s\n", r.time.c_str(), r.slot.c_str(), r.label.c_str(),
             r.role.c_str(), r.user.c_str(), r.function.c_str(), r.result.c_str());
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
