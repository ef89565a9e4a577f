// The token as zyn-token sees it: the library loaded with dlopen and used
// only through its PKCS#11 function list, like any other client.
#pragma once

#include <string>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "secure.h"

// Failure is what a command reports: a message for standard error.
struct Failure {
  std::string message;
};

// RvText names a return code and says in plain words what it means for the
// user ("PIN_INCORRECT (0xa0): the PIN is wrong").
std::string RvText(CK_RV rv);

// Check throws a Failure "<what>: <RvText>" unless rv is CKR_OK.
void Check(CK_RV rv, const std::string &what);

class Token {
 public:
  // Load opens the library (the one beside this program unless path names
  // another) and calls C_Initialize; throws a Failure.
  explicit Token(const std::string &path);
  ~Token();
  Token(const Token &) = delete;
  Token &operator=(const Token &) = delete;

  CK_FUNCTION_LIST &p11() { return *list_; }
  std::vector<CK_SLOT_ID> Slots();

  // OpenSession opens a read/write session on slot; throws a Failure.
  CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slot);
  void Login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const zyn::SecretBytes &pin);

 private:
  void *handle_ = nullptr;
  CK_FUNCTION_LIST *list_ = nullptr;
  std::vector<CK_SESSION_HANDLE> sessions_;
};

// DefaultLibraryPath is the library beside this program: <dir>/../lib64.
std::string DefaultLibraryPath();

// KeystoreFolder is the folder of the keystore and audit files the library
// uses: ZYN_PKCS11_ROOT, else the current directory.
std::string KeystoreFolder();
