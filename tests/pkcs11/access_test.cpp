// Who sees and uses which object, through the function list: private objects
// only with the user logged in, their handles invalid after a logout (also
// after the next login), session objects shared by the application's sessions.
#include "token_fixture.h"

namespace {

class AccessTest : public InitializedTokenTest {
 protected:
  void SetUp() override {
    InitializedTokenTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    InitTokenWithUser(0);
  }

  CK_RV MakeData(CK_SESSION_HANDLE h, const char *label, bool token, bool is_private, CK_OBJECT_HANDLE *out) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL tok = token ? CK_TRUE : CK_FALSE, priv = is_private ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_TOKEN, &tok, 1},
                            {CKA_PRIVATE, &priv, 1},
                            {CKA_LABEL, const_cast<char *>(label), strlen(label)},
                            {CKA_VALUE, const_cast<char *>(label), strlen(label)}};
    return f_->C_CreateObject(h, templ, 5, out);
  }
  CK_OBJECT_HANDLE Data(CK_SESSION_HANDLE h, const char *label, bool token, bool is_private) {
    CK_OBJECT_HANDLE obj = 0;
    EXPECT_EQ(CKR_OK, MakeData(h, label, token, is_private, &obj)) << label;
    return obj;
  }
  CK_RV Read(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj) {
    CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
    return f_->C_GetAttributeValue(h, obj, &a, 1);
  }
};

TEST_F(AccessTest, PrivateObjectsFollowTheUserLogin) {
  CK_SESSION_HANDLE a = Open(0, true), b = Open(0, false);
  CK_OBJECT_HANDLE none = 0;
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, MakeData(a, "early", false, true, &none));
  EXPECT_EQ(0u, none);
  CK_OBJECT_HANDLE shared = Data(a, "shared", false, false);

  CK(f_->C_Login(a, CKU_USER, Pin(kUserPin), kPinLen));
  CK_OBJECT_HANDLE session_private = Data(a, "session private", false, true);
  CK_OBJECT_HANDLE token_private = Data(a, "token private", true, true);
  Data(a, "token public", true, false);
  // The other session sees and reads the first session's objects.
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{session_private}, FindByLabel(b, "session private"));
  EXPECT_EQ(CKR_OK, Read(b, session_private));
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{shared}, FindByLabel(b, "shared"));

  CK(f_->C_Logout(b));
  for (CK_OBJECT_HANDLE h : {session_private, token_private}) {
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Read(a, h));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f_->C_DestroyObject(a, h));
  }
  EXPECT_TRUE(FindByLabel(a, "session private").empty());
  EXPECT_EQ(CKR_OK, Read(b, shared));

  // At the next login the private session object is gone for good and the
  // private token object is back under a new handle; old handles stay invalid.
  CK(f_->C_Login(a, CKU_USER, Pin(kUserPin), kPinLen));
  EXPECT_TRUE(FindByLabel(a, "session private").empty());
  std::vector<CK_OBJECT_HANDLE> again = FindByLabel(a, "token private");
  ASSERT_EQ(1u, again.size());
  EXPECT_NE(token_private, again[0]);
  EXPECT_EQ(CKR_OK, Read(a, again[0]));
  for (CK_OBJECT_HANDLE h : {session_private, token_private}) EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Read(a, h));
  EXPECT_EQ(1u, FindByLabel(b, "token public").size());

  // Session objects go with the session that made them, for every session.
  CK(f_->C_CloseSession(a));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Read(b, shared));
  EXPECT_TRUE(FindByLabel(b, "shared").empty());
}

TEST_F(AccessTest, AnotherSessionDestroysASharedObject) {
  CK_SESSION_HANDLE a = Open(0, true), b = Open(0, true);
  CK_OBJECT_HANDLE obj = Data(a, "shared", false, false);
  EXPECT_EQ(CKR_OK, f_->C_DestroyObject(b, obj));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Read(a, obj));
}

}  // namespace
