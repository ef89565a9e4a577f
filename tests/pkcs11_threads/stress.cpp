// Stress program: many threads drive the built token through its function
// list over shared sessions and shared objects: create, copy, destroy, find,
// read and change attributes (moving objects between the token and a
// session), close and reopen sessions, log in and out, draw random bytes,
// and encrypt, decrypt, digest and MAC with keys every thread shares (and
// try to with objects other threads are destroying).
// Run under AddressSanitizer or ThreadSanitizer it shows lifetimes and races;
// on its own it checks that every answer is one a racing caller may get and
// that no value read back was ever corrupted.
//
//   pkcs11_stress LIBRARY [--threads N] [--ops N] [--seed N]
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/pkcs11.h"

namespace {

CK_UTF8CHAR kSoPin[] = "Abcdefgh12345678";
CK_UTF8CHAR kUserPin[] = "Zyxwvuts98765432";
constexpr CK_ULONG kPinLen = 16;
constexpr size_t kSessions = 8;
constexpr size_t kObjects = 64;

CK_FUNCTION_LIST_PTR f = nullptr;
std::atomic<CK_SESSION_HANDLE> g_sessions[kSessions];
std::atomic<CK_OBJECT_HANDLE> g_objects[kObjects];
std::atomic<unsigned long> g_failures{0};
std::atomic<unsigned long> g_ok{0};
// Keys every thread uses: token objects, found by label (a logout drops
// them, the next login brings them back under new handles).
const char kAesLabel[] = "stress AES key";
const char kMacLabel[] = "stress MAC key";
const CK_BYTE kData[64] = "sixty-four bytes of data that every thread encrypts and digests";

// Answers a caller racing other threads over the same handles may get (a
// handle kept after its object went may name a newer object at the same
// address: a MAC with a data object is CKR_DATA_INVALID).
const std::set<CK_RV> kRacingAnswers = {CKR_OK,
                                        CKR_OBJECT_HANDLE_INVALID,
                                        CKR_SESSION_HANDLE_INVALID,
                                        CKR_USER_NOT_LOGGED_IN,
                                        CKR_USER_ALREADY_LOGGED_IN,
                                        CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
                                        CKR_TOKEN_WRITE_PROTECTED,
                                        CKR_OPERATION_ACTIVE,
                                        CKR_OPERATION_NOT_INITIALIZED,
                                        CKR_FUNCTION_FAILED,
                                        CKR_SESSION_READ_ONLY_EXISTS,
                                        CKR_SESSION_READ_WRITE_SO_EXISTS,
                                        CKR_ATTRIBUTE_READ_ONLY,
                                        CKR_TEMPLATE_INCONSISTENT,
                                        CKR_ATTRIBUTE_TYPE_INVALID,
                                        CKR_DEVICE_ERROR,
                                        CKR_PIN_INCORRECT,
                                        CKR_KEY_HANDLE_INVALID,
                                        CKR_KEY_TYPE_INCONSISTENT,
                                        CKR_KEY_FUNCTION_NOT_PERMITTED,
                                        CKR_MECHANISM_INVALID,
                                        CKR_DATA_INVALID};

void Check(const char *what, CK_RV rv) {
  if (kRacingAnswers.count(rv) != 0) {
    if (rv == CKR_OK) g_ok++;
    return;
  }
  g_failures++;
  fprintf(stderr, "pkcs11_stress: %s answered 0x%lx\n", what, static_cast<unsigned long>(rv));
}

void Expect(bool holds, const char *what) {
  if (holds) return;
  g_failures++;
  fprintf(stderr, "pkcs11_stress: %s\n", what);
}

// One-shot operations; out_len in: capacity, out: length.
CK_RV Encrypt(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out,
              CK_ULONG *out_len) {
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
  CK_RV rv = f->C_EncryptInit(s, &ecb, key);
  return rv != CKR_OK ? rv : f->C_Encrypt(s, const_cast<CK_BYTE *>(in), in_len, out, out_len);
}
CK_RV Decrypt(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out,
              CK_ULONG *out_len) {
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
  CK_RV rv = f->C_DecryptInit(s, &ecb, key);
  return rv != CKR_OK ? rv : f->C_Decrypt(s, const_cast<CK_BYTE *>(in), in_len, out, out_len);
}
CK_RV Digest(CK_SESSION_HANDLE s, CK_BYTE *out, CK_ULONG *out_len) {
  CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
  CK_RV rv = f->C_DigestInit(s, &sha);
  return rv != CKR_OK ? rv : f->C_Digest(s, const_cast<CK_BYTE *>(kData), sizeof(kData), out, out_len);
}
CK_RV Mac(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_BYTE *out, CK_ULONG *out_len) {
  CK_MECHANISM hmac = {CKM_SHA256_HMAC, nullptr, 0};
  CK_RV rv = f->C_SignInit(s, &hmac, key);
  return rv != CKR_OK ? rv : f->C_Sign(s, const_cast<CK_BYTE *>(kData), sizeof(kData), out, out_len);
}

// What the first thread to ask computed: every later answer must agree.
struct Reference {
  std::atomic<bool> ready{false};
  std::atomic<int> taking{0};
  CK_BYTE bytes[64] = {};
  CK_ULONG length = 0;
  void Agree(const CK_BYTE *got, CK_ULONG got_len, const char *what) {
    if (!ready.load(std::memory_order_acquire)) {
      if (taking.exchange(1) == 0) {
        memcpy(bytes, got, got_len);
        length = got_len;
        ready.store(true, std::memory_order_release);
      }
      return;
    }
    Expect(length == got_len && memcmp(bytes, got, got_len) == 0, what);
  }
};
Reference g_digest, g_mac, g_cipher;

// The shared keys: token objects, not private, with fixed values.
bool MakeKey(CK_SESSION_HANDLE session, const char *label) {
  const bool aes = strcmp(label, kAesLabel) == 0;
  CK_KEY_TYPE type = aes ? CKK_AES : CKK_GENERIC_SECRET;
  CK_ATTRIBUTE_TYPE use_a = aes ? CKA_ENCRYPT : CKA_SIGN, use_b = aes ? CKA_DECRYPT : CKA_VERIFY;
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_BYTE value[32];
  for (size_t i = 0; i < sizeof(value); i++) value[i] = static_cast<CK_BYTE>(i * 7 + 1);
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof(cls)},
                          {CKA_KEY_TYPE, &type, sizeof(type)},
                          {CKA_TOKEN, &yes, sizeof(yes)},
                          {CKA_PRIVATE, &no, sizeof(no)},
                          {use_a, &yes, sizeof(yes)},
                          {use_b, &yes, sizeof(yes)},
                          {CKA_VALUE, value, type == CKK_AES ? 16u : 32u},
                          {CKA_LABEL, const_cast<char *>(label), strlen(label)}};
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv = f->C_CreateObject(session, templ, 8, &key);
  Check("making a key", rv);
  return rv == CKR_OK;
}

class Worker {
 public:
  explicit Worker(unsigned seed) : random_(seed) {}

  void Run(unsigned long ops) {
    // Cryptographic operations run on a session of the thread's own, so that
    // no other thread's init lands between this one's init and its call.
    if (f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own_) != CKR_OK) {
      Expect(false, "a thread could not open its own session");
      return;
    }
    for (unsigned long i = 0; i < ops; i++) Step();
    Check("C_CloseSession", f->C_CloseSession(own_));
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  CK_SESSION_HANDLE AnySession() { return g_sessions[Pick(kSessions)].load(); }
  std::atomic<CK_OBJECT_HANDLE> &AnyObject() { return g_objects[Pick(kObjects)]; }

  void Step() {
    switch (Pick(20)) {
      case 0:
      case 1:
      case 2: return Create();
      case 3: return Copy();
      case 4:
      case 5: return Destroy();
      case 6:
      case 7:
      case 8: return Find();
      case 9:
      case 10:
      case 11:
      case 12: return Read();
      case 13:
      case 14: return Change();
      case 15: return Reopen();
      case 16: return LogInOrOut();
      case 17: return Random();
      case 18: return Crypt();
      default: return DigestAndMac();
    }
  }

  // Every object carries its label as its value too, so a read can tell a
  // torn or freed value from a whole one.
  void Create() {
    std::string text = "stress-" + std::to_string(random_());
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL token = Pick(2) == 0 ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_TOKEN, &token, sizeof(token)},
                            {CKA_LABEL, text.data(), text.size()},
                            {CKA_VALUE, text.data(), text.size()}};
    CK_OBJECT_HANDLE made = 0;
    CK_RV rv = f->C_CreateObject(AnySession(), templ, 4, &made);
    Check("C_CreateObject", rv);
    if (rv == CKR_OK) AnyObject().store(made);
  }

  void Copy() {
    CK_OBJECT_HANDLE made = 0;
    CK_RV rv = f->C_CopyObject(AnySession(), AnyObject().load(), nullptr, 0, &made);
    Check("C_CopyObject", rv);
    if (rv == CKR_OK) AnyObject().store(made);
  }

  void Destroy() { Check("C_DestroyObject", f->C_DestroyObject(AnySession(), AnyObject().load())); }

  void Find() {
    CK_SESSION_HANDLE session = AnySession();
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    CK_RV rv = f->C_FindObjectsInit(session, templ, 1);  // data objects only: the keys stay
    Check("C_FindObjectsInit", rv);
    if (rv != CKR_OK) return;
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    do {
      rv = f->C_FindObjects(session, found, 4, &count);
      Check("C_FindObjects", rv);
      if (count != 0) AnyObject().store(found[Pick(count)]);
    } while (rv == CKR_OK && count == 4);
    Check("C_FindObjectsFinal", f->C_FindObjectsFinal(session));
  }

  void Read() {
    char label[64], value[64];
    CK_ATTRIBUTE templ[] = {{CKA_LABEL, label, sizeof(label)}, {CKA_VALUE, value, sizeof(value)}};
    CK_RV rv = f->C_GetAttributeValue(AnySession(), AnyObject().load(), templ, 2);
    Check("C_GetAttributeValue", rv);
    if (rv != CKR_OK) return;
    // A kept handle may name a newer object at the same address (a reloaded
    // key, say): only the data objects made here carry their label as value.
    bool data_object = templ[0].ulValueLen >= 7 && strncmp(label, "stress-", 7) == 0;
    Expect(
        !data_object || (templ[0].ulValueLen == templ[1].ulValueLen && memcmp(label, value, templ[0].ulValueLen) == 0),
        "an object's label and value disagree");
    CK_ULONG size = 0;
    Check("C_GetObjectSize", f->C_GetObjectSize(AnySession(), AnyObject().load(), &size));
  }

  // Changes an attribute nobody checks, or moves the object between the
  // token and its session. A shared key is only changed, while other
  // threads' inits read it.
  void Change() {
    CK_BYTE application[8];
    for (CK_BYTE &b : application) b = static_cast<CK_BYTE>(random_());
    CK_BBOOL token = Pick(2) == 0 ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE templ[] = {{CKA_APPLICATION, application, sizeof(application)}, {CKA_TOKEN, &token, sizeof(token)}};
    const CK_OBJECT_HANDLE key = Pick(2) == 0 ? aes_ : mac_;
    if (key != 0 && Pick(4) == 0) {
      CK_ATTRIBUTE id = {CKA_ID, application, sizeof(application)};
      Check("C_SetAttributeValue", f->C_SetAttributeValue(AnySession(), key, &id, 1));
      return;
    }
    Check("C_SetAttributeValue", f->C_SetAttributeValue(AnySession(), AnyObject().load(), templ, Pick(2) + 1));
  }

  void Reopen() {
    std::atomic<CK_SESSION_HANDLE> &place = g_sessions[Pick(kSessions)];
    CK_SESSION_HANDLE old = place.load();
    CK_SESSION_HANDLE fresh = 0;
    CK_RV rv = f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &fresh);
    Check("C_OpenSession", rv);
    if (rv != CKR_OK) return;
    if (place.compare_exchange_strong(old, fresh)) {
      Check("C_CloseSession", f->C_CloseSession(old));
    } else {
      Check("C_CloseSession", f->C_CloseSession(fresh));
    }
  }

  void LogInOrOut() {
    if (Pick(2) == 0) {
      Check("C_Login", f->C_Login(AnySession(), CKU_USER, kUserPin, kPinLen));
    } else {
      Check("C_Logout", f->C_Logout(AnySession()));
    }
  }

  // The shared key of a label as this thread last found it; found again
  // after an answer that says the handle went.
  CK_OBJECT_HANDLE SharedKey(const char *label, CK_OBJECT_HANDLE &cached, CK_RV last) {
    if (cached != 0 && last != CKR_OBJECT_HANDLE_INVALID && last != CKR_KEY_HANDLE_INVALID) return cached;
    cached = 0;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, const_cast<char *>(label), strlen(label)}};
    CK_ULONG count = 0;
    if (f->C_FindObjectsInit(own_, templ, 2) != CKR_OK) return 0;
    f->C_FindObjects(own_, &cached, 1, &count);
    f->C_FindObjectsFinal(own_);
    if (count == 1) return cached;
    // A kept handle of another thread, naming the key after its address was
    // reused, may have destroyed it: make it again (while logged in).
    MakeKey(own_, label);
    cached = 0;
    return 0;
  }

  // Encrypts and decrypts with the shared key, or tries to with any object.
  void Crypt() {
    CK_OBJECT_HANDLE shared = SharedKey(kAesLabel, aes_, aes_rv_);
    CK_OBJECT_HANDLE key = Pick(4) == 0 ? AnyObject().load() : shared;
    CK_BYTE sealed[64], opened[64];
    CK_ULONG sealed_len = sizeof(sealed), opened_len = sizeof(opened);
    CK_RV rv = Encrypt(own_, key, kData, sizeof(kData), sealed, &sealed_len);
    Check("C_Encrypt", rv);
    if (key == shared) aes_rv_ = rv;
    if (rv != CKR_OK || key != shared) return;
    g_cipher.Agree(sealed, sealed_len, "AES-ECB results differ");
    rv = Decrypt(own_, key, sealed, sealed_len, opened, &opened_len);
    Check("C_Decrypt", rv);
    if (rv == CKR_OK)
      Expect(opened_len == sizeof(kData) && memcmp(opened, kData, opened_len) == 0, "decryption differs");
  }

  void DigestAndMac() {
    CK_BYTE out[64];
    CK_ULONG out_len = sizeof(out);
    CK_RV rv = Digest(own_, out, &out_len);
    Check("C_Digest", rv);
    if (rv == CKR_OK) g_digest.Agree(out, out_len, "SHA-256 results differ");
    out_len = sizeof(out);
    rv = Mac(own_, SharedKey(kMacLabel, mac_, mac_rv_), out, &out_len);
    mac_rv_ = rv;
    Check("C_Sign", rv);
    if (rv == CKR_OK) g_mac.Agree(out, out_len, "HMAC results differ");
  }

  void Random() {
    CK_BYTE out[32];
    Check("C_GenerateRandom", f->C_GenerateRandom(AnySession(), out, sizeof(out)));
  }

  std::mt19937 random_;
  CK_SESSION_HANDLE own_ = 0;
  CK_OBJECT_HANDLE aes_ = 0, mac_ = 0;
  CK_RV aes_rv_ = CKR_OK, mac_rv_ = CKR_OK;
};

bool Prepare(const char *library) {
  char folder[] = "/tmp/zyn_stress_XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  setenv("ZYN_PKCS11_ROOT", folder, 1);
  setenv("ZYN_P11_MAX_RW", "0", 1);
  void *lib = dlopen(library, RTLD_NOW);
  if (lib == nullptr) {
    fprintf(stderr, "pkcs11_stress: %s\n", dlerror());
    return false;
  }
  auto get_list = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib, "C_GetFunctionList"));
  if (get_list == nullptr || get_list(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return false;
  CK_UTF8CHAR label[32];
  memset(label, ' ', sizeof(label));
  CK_SESSION_HANDLE so = 0;
  if (f->C_InitToken(0, kSoPin, kPinLen, label) != CKR_OK ||
      f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &so) != CKR_OK ||
      f->C_Login(so, CKU_SO, kSoPin, kPinLen) != CKR_OK || f->C_InitPIN(so, kUserPin, kPinLen) != CKR_OK ||
      f->C_Logout(so) != CKR_OK || f->C_CloseSession(so) != CKR_OK) {
    fprintf(stderr, "pkcs11_stress: the token could not be set up\n");
    return false;
  }
  for (auto &session : g_sessions) {
    CK_SESSION_HANDLE h = 0;
    if (f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) return false;
    session = h;
  }
  return f->C_Login(g_sessions[0], CKU_USER, kUserPin, kPinLen) == CKR_OK && MakeKey(g_sessions[0], kAesLabel) &&
         MakeKey(g_sessions[0], kMacLabel);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: pkcs11_stress LIBRARY [--threads N] [--ops N] [--seed N]\n");
    return 2;
  }
  unsigned threads = 16;
  unsigned long ops = 2000;
  unsigned seed = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--threads") == 0) threads = static_cast<unsigned>(atoi(argv[i + 1]));
    if (strcmp(argv[i], "--ops") == 0) ops = strtoul(argv[i + 1], nullptr, 10);
    if (strcmp(argv[i], "--seed") == 0) seed = static_cast<unsigned>(atoi(argv[i + 1]));
  }
  if (!Prepare(argv[1])) return 1;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; t++) {
    workers.emplace_back([t, ops, seed] { Worker(seed * 7919 + t).Run(ops); });
  }
  for (auto &worker : workers) worker.join();
  Expect(g_digest.ready, "no digest succeeded");
  Expect(g_mac.ready, "no MAC succeeded");
  Expect(g_cipher.ready, "no encryption succeeded");
  CK_RV final_rv = f->C_Finalize(nullptr);
  printf("pkcs11_stress: %u threads x %lu steps: %lu answered OK, %lu unexpected answers; C_Finalize 0x%lx\n", threads,
         ops, g_ok.load(), g_failures.load(), static_cast<unsigned long>(final_rv));
  return g_failures == 0 && final_rv == CKR_OK && g_ok > 0 ? 0 : 1;
}
