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
