// The keystore folder handed to C_Initialize as "root=<folder>" in the
// initialisation text (pReserved), ahead of ZYN_PKCS11_ROOT.
#include <sys/stat.h>

#include "token_fixture.h"

namespace {

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class InitRoot : public TokenTest {
 protected:
  static const std::string &Other() {
    static std::string other = [] {
      char templ[] = "/tmp/zyn_root_XXXXXX";
      return std::string(mkdtemp(templ));
    }();
    return other;
  }

  // Where C_InitToken puts the plain slot's keystore after C_Initialize(args).
  std::string KeystoreFolderAfter(CK_C_INITIALIZE_ARGS *args) {
    for (const std::string &dir : {Folder(), Other()}) unlink((dir + "/Slot0.kst").c_str());
    if (f_->C_Initialize(args) != CKR_OK) return "C_Initialize failed";
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof(label));
    CK_RV rv = f_->C_InitToken(0, Pin(kSoPin), kPinLen, label);
    f_->C_Finalize(nullptr);
    if (rv != CKR_OK) return "C_InitToken failed";
    bool here = Exists(Folder() + "/Slot0.kst"), there = Exists(Other() + "/Slot0.kst");
    return here && !there ? Folder() : there && !here ? Other() : "both or neither";
  }
};

TEST_F(InitRoot, TakenAheadOfTheEnvironment) {
  const std::string too_long = "root=/" + std::string(5000, 'x');
  const std::string refused = "C_InitToken failed";
  struct Case {
    std::string text;
    std::string folder;  // where the keystore lands
  } cases[] = {
      {"root=" + Other(), Other()},
      {"alpha=1 root=" + Other() + " beta=2", Other()},
      {"root='" + Other() + "'", Other()},
      {"root=\"" + Other() + "\"", Other()},
      {"\troot=" + Other() + "\n", Other()},
      {"", Folder()},
      {"root=", Folder()},
      {"xroot=" + Other(), Folder()},
      {"ROOT=" + Other(), Folder()},
      // A named folder that cannot be used is refused, as ZYN_PKCS11_ROOT is.
      {too_long, refused},
      {"root=" + Other() + "/missing", refused},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    CK_C_INITIALIZE_ARGS args = {};
    args.pReserved = const_cast<char *>(c.text.c_str());
    EXPECT_EQ(KeystoreFolderAfter(&args), c.folder);
  }
}

TEST_F(InitRoot, WithoutATextTheEnvironmentHoldsAgain) {
  CK_C_INITIALIZE_ARGS args = {};
  std::string text = "root=" + Other();
  args.pReserved = const_cast<char *>(text.c_str());
  EXPECT_EQ(KeystoreFolderAfter(&args), Other());
  EXPECT_EQ(KeystoreFolderAfter(nullptr), Folder());
  CK_C_INITIALIZE_ARGS locking = {};
  locking.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(KeystoreFolderAfter(&locking), Folder());
}

}  // namespace

// The DSA/ECDSA signature format named in the text ("signature-format=")
// holds over ZYN_P11_SIGNATURE_FORMAT; without it the environment decides.
class InitSignatureFormat : public TokenTest {
 protected:
  // The length of a CKM_ECDSA signature over a 32-byte digest with a fresh
  // P-256 session key, made after C_Initialize(args): 64 for r || s, about
  // 70 for DER; 0 when a step fails.
  CK_ULONG EcdsaLengthAfter(CK_C_INITIALIZE_ARGS *args) {
    if (f_->C_Initialize(args) != CKR_OK) return 0;
    InitTokenWithUser(0);
    CK_SESSION_HANDLE h = Open(0, true);
    CK_ULONG len = 0;
    if (f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen) == CKR_OK) len = SignOnce(h);
    f_->C_Finalize(nullptr);
    return len;
  }

  CK_ULONG SignOnce(CK_SESSION_HANDLE h) {
    CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, p256, sizeof(p256)}, {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0}, ecdsa = {CKM_ECDSA, nullptr, 0};
    CK_OBJECT_HANDLE pub_key = 0, priv_key = 0;
    CK_BYTE digest[32] = {1, 2, 3}, sig[160];
    CK_ULONG len = sizeof(sig);
    if (f_->C_GenerateKeyPair(h, &gen, pub, 2, priv, 2, &pub_key, &priv_key) != CKR_OK ||
        f_->C_SignInit(h, &ecdsa, priv_key) != CKR_OK || f_->C_Sign(h, digest, sizeof(digest), sig, &len) != CKR_OK) {
      return 0;
    }
    return len;
  }
};

TEST_F(InitSignatureFormat, TakenAheadOfTheEnvironment) {
  constexpr CK_ULONG kRs = 64;
  struct Case {
    const char *environment;  // nullptr: unset
    const char *text;         // nullptr: no text
    bool rs;
  } cases[] = {
      {nullptr, nullptr, false},
      {nullptr, "signature-format=pkcs11", true},
      {nullptr, "alpha=1 signature-format=PKCS11 beta=2", true},
      {nullptr, "signature-format='pkcs11'", true},
      {"pkcs11", "signature-format=der", false},
      // Each C_Initialize starts again from its own text.
      {"pkcs11", nullptr, true},
      {"pkcs11", "", true},
      {"pkcs11", "signature-format=other", true},
      {"pkcs11", "xsignature-format=der", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.environment ? c.environment : "(unset)") + " / " + (c.text ? c.text : "(none)"));
    if (c.environment != nullptr) setenv("ZYN_P11_SIGNATURE_FORMAT", c.environment, 1);
    CK_C_INITIALIZE_ARGS args = {};
    args.pReserved = const_cast<char *>(c.text);
    const CK_ULONG len = EcdsaLengthAfter(c.text != nullptr ? &args : nullptr);
    unsetenv("ZYN_P11_SIGNATURE_FORMAT");
    ASSERT_NE(len, 0u);
    EXPECT_EQ(len == kRs, c.rs) << len;
  }
}
