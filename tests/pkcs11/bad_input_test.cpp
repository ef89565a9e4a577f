// Every C_ function of the function list given bad arguments: null pointers,
// zero and huge lengths, stale and made-up handles. Each answers a clear error
// code, nothing crashes (the sanitizer pass runs these too), and the token's
// objects come through unchanged. A huge length stands for room the call never
// needs: it must fill only what it has, which the buffer behind it holds.
#include "token_fixture.h"

namespace {

// Tables of small functions, one for each call, are run against a token with a logged-in session,
// and each answer is compared with the code its table row or test names. SetUp fills a Probe with
// good, closed and destroyed handles. RunAll, or a test's own loop, passes these with scratch
// Buffers to the rows, and ExpectNothingLost then checks the session and the kept object. Rows in
// one table share the live session, so a search started by one row is still there for the next.
// kHuge is half the range, which keeps it apart from the all-ones CK_UNAVAILABLE_INFORMATION.
constexpr CK_ULONG kHuge = ~CK_ULONG{0} >> 1;
// Takes 47 bits, so it keeps its value only where CK_ULONG is 64 bits wide.
constexpr CK_ULONG kMadeUpHandle = 0x5a5a5a5a5a50;

// What the bad calls are made with: a read/write session on slot 0 with the
// user logged in, a closed session, a data object and a destroyed one, and
// buffers large enough for every call.
struct Probe {
  CK_FUNCTION_LIST_PTR f;
  // live must stay open and logged in through a whole table, since later rows depend on it.
  CK_SESSION_HANDLE live, stale;
  // object is still there after C_Finalize and a new C_Initialize, which CallsAfterFinalize relies
  // on.
  CK_OBJECT_HANDLE object, gone;
};

// Rows overwrite these fields freely, so RunAll makes a new set for each row. Pass it by
// reference: templ points at data_class in the same object, and the template in a copy would still
// point into the original.
struct Buffers {
  CK_BYTE bytes[512] = {};
  // Starts as the room in bytes, 512. The rows that expect a slot or mechanism list to be judged
  // by its room set it to a count first.
  CK_ULONG len = sizeof(bytes);
  // The "find: huge room" row claims kHuge entries but gives only this one handle as room, so the
  // session must see no more than one object.
  CK_OBJECT_HANDLE handle = 0, second = 0;
  CK_MECHANISM mechanism = {CKM_SHA256, nullptr, 0};
  CK_OBJECT_CLASS data_class = CKO_DATA;
  // Valid as it stands for a data object. Rows that need another entry assign templ[0] just before
  // their call.
  CK_ATTRIBUTE templ[1] = {{CKA_CLASS, &data_class, sizeof(data_class)}};
  // C_InitToken reads exactly 32 bytes here and looks for no terminator.
  CK_UTF8CHAR label[32] = {};
  CK_INFO info;
  CK_SLOT_INFO slot_info;
  CK_TOKEN_INFO token_info;
  CK_SESSION_INFO session_info;
  CK_MECHANISM_INFO mechanism_info;
  // The huge-room rows claim far more than the arrays hold. A token with more than 4 slots would
  // write past this one, and one with more than 256 mechanisms past the next, so enlarge them
  // first.
  CK_SLOT_ID slots[4];
  CK_MECHANISM_TYPE mechanisms[256];
};

// Every function that takes a session handle, called with handle h and
// otherwise usable arguments.
using SessionCall = CK_RV (*)(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, Buffers &b);
struct SessionRow {
  const char *name;
  SessionCall call;
  bool offered;  // false: the token answers CKR_FUNCTION_NOT_SUPPORTED
};
// The arguments are pasted into the lambda's body, so they may name h and b and are evaluated at
// each call, not when the table is built. The lambda captures nothing, which lets it convert to
// the plain SessionCall pointer. For example, ROW(C_DigestUpdate, true, h, b.bytes, 16) gives the
// name "C_DigestUpdate" and the call f->C_DigestUpdate(h, b.bytes, 16).
#define ROW(fn, offered, ...)                                                     \
  {                                                                               \
#fn, [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h,                          \
            [[maybe_unused]] Buffers & b) { return f->fn(__VA_ARGS__); }, offered \
  }
// Some arguments suit their function only in form: C_EncryptInit, for one, gets the digest
// mechanism CKM_SHA256. The handle test still expects the session error from an offered function,
// so the session has to be judged before the mechanism, key or template.
const SessionRow kSessionRows[] = {
    ROW(C_InitPIN, true, h, Pin(kUserPin), kPinLen),
    ROW(C_SetPIN, true, h, Pin(kUserPin), kPinLen, Pin(kNewUserPin), kPinLen),
    ROW(C_CloseSession, true, h),
    ROW(C_GetSessionInfo, true, h, &b.session_info),
    ROW(C_GetOperationState, false, h, b.bytes, &b.len),
    ROW(C_SetOperationState, false, h, b.bytes, b.len, 0, 0),
    ROW(C_Login, true, h, CKU_USER, Pin(kUserPin), kPinLen),
    ROW(C_Logout, true, h),
    ROW(C_CreateObject, true, h, b.templ, 1, &b.handle),
    ROW(C_CopyObject, true, h, b.handle, b.templ, 0, &b.second),
    ROW(C_DestroyObject, true, h, b.handle),
    ROW(C_GetObjectSize, true, h, b.handle, &b.len),
    ROW(C_GetAttributeValue, true, h, b.handle, b.templ, 1),
    ROW(C_SetAttributeValue, true, h, b.handle, b.templ, 1),
    ROW(C_FindObjectsInit, true, h, b.templ, 1),
    ROW(C_FindObjects, true, h, &b.handle, 1, &b.len),
    ROW(C_FindObjectsFinal, true, h),
    ROW(C_EncryptInit, true, h, &b.mechanism, b.handle),
    ROW(C_Encrypt, true, h, b.bytes, 16, b.bytes, &b.len),
    ROW(C_EncryptUpdate, true, h, b.bytes, 16, b.bytes, &b.len),
    ROW(C_EncryptFinal, true, h, b.bytes, &b.len),
    ROW(C_DecryptInit, true, h, &b.mechanism, b.handle),
    ROW(C_Decrypt, true, h, b.bytes, 16, b.bytes, &b.len),
    ROW(C_DecryptUpdate, true, h, b.bytes, 16, b.bytes, &b.len),
    ROW(C_DecryptFinal, true, h, b.bytes, &b.len),
    ROW(C_DigestInit, true, h, &b.mechanism),
    ROW(C_Digest, true, h, b.bytes, 16, b.bytes, &b.len),
    ROW(C_DigestUpdate, true, h, b.bytes, 16),
    ROW(C_DigestKey, false, h, b.handle),
    ROW(C_DigestFinal, true, h, b.bytes, &b.len),
    ROW(C_SignInit, true, h, &b.mechanism, b.handle),
    ROW(C_Sign, true, h, b.bytes, 16, b.bytes, &b.len),
    ROW(C_SignUpdate, true, h, b.bytes, 16),
    ROW(C_SignFinal, true, h, b.bytes, &b.len),
    ROW(C_SignRecoverInit, false, h, &b.mechanism, b.handle),
    ROW(C_SignRecover, false, h, b.bytes, 16, b.bytes, &b.len),
    ROW(C_VerifyInit, true, h, &b.mechanism, b.handle),
    ROW(C_Verify, true, h, b.bytes, 16, b.bytes, 16),
    ROW(C_VerifyUpdate, true, h, b.bytes, 16),
    ROW(C_VerifyFinal, true, h, b.bytes, 16),
    ROW(C_VerifyRecoverInit, false, h, &b.mechanism, b.handle),
    ROW(C_VerifyRecover, false, h, b.bytes, 16, b.bytes, &b.len),
    ROW(C_DigestEncryptUpdate, true, h, b.bytes, 16, b.bytes, &b.len),
    ROW(C_DecryptDigestUpdate, true, h, b.bytes, 16, b.bytes, &b.len),
    ROW(C_SignEncryptUpdate, false, h, b.bytes, 16, b.bytes, &b.len),
    ROW(C_DecryptVerifyUpdate, false, h, b.bytes, 16, b.bytes, &b.len),
    ROW(C_GenerateKey, true, h, &b.mechanism, b.templ, 1, &b.handle),
    ROW(C_GenerateKeyPair, true, h, &b.mechanism, b.templ, 1, b.templ, 1, &b.handle, &b.second),
    ROW(C_WrapKey, true, h, &b.mechanism, b.handle, b.handle, b.bytes, &b.len),
    ROW(C_UnwrapKey, true, h, &b.mechanism, b.handle, b.bytes, 16, b.templ, 1, &b.second),
    ROW(C_DeriveKey, true, h, &b.mechanism, b.handle, b.templ, 1, &b.second),
    ROW(C_SeedRandom, true, h, b.bytes, 16),
    ROW(C_GenerateRandom, true, h, b.bytes, 16),
    ROW(C_GetFunctionStatus, false, h),
    ROW(C_CancelFunction, false, h),
};
#undef ROW

// One bad call and the answer it must get.
struct BadCall {
  // Shown by SCOPED_TRACE, and the one thing that tells which row of a table failed.
  const char *what;
  CK_RV (*call)(const Probe &p, Buffers &b);
  // The exact code, CKR_OK included, for rows that must succeed or that prepare the next row.
  CK_RV expected;
};
// Everything after the expected code is pasted behind p.f->, so a row can change b while its
// arguments are evaluated. In (b.len = 0, &b.len) the outer parentheses make the comma an
// operator: the length becomes 0, then its address is passed as one argument.
#define BAD(what, expected, ...)                  \
  {                                               \
    what,                                         \
        [](const Probe &p, Buffers &b) -> CK_RV { \
          (void)b;                                \
          return p.f->__VA_ARGS__;                \
        },                                        \
        expected                                  \
  }
// The order of the find rows matters: "not started" needs a session without a search, "huge room"
// needs the one made by "start", and "end" closes it. "null count" comes before "start", so the
// pointer is judged before the missing search. The init token rows with a bad PIN use slot 1, away
// from the open session on slot 0. A null result pointer has no single code: create answers
// CKR_OBJECT_HANDLE_INVALID, copy CKR_FUNCTION_FAILED.
const BadCall kBadCalls[] = {
    BAD("info: null", CKR_ARGUMENTS_BAD, C_GetInfo(nullptr)),
    BAD("function list: null", CKR_ARGUMENTS_BAD, C_GetFunctionList(nullptr)),
    BAD("slot list: null count", CKR_ARGUMENTS_BAD, C_GetSlotList(CK_FALSE, b.slots, nullptr)),
    BAD("slot list: zero room", CKR_BUFFER_TOO_SMALL, C_GetSlotList(CK_FALSE, b.slots, (b.len = 0, &b.len))),
    BAD("slot list: huge room", CKR_OK, C_GetSlotList(CK_FALSE, b.slots, (b.len = kHuge, &b.len))),
    BAD("slot info: null", CKR_ARGUMENTS_BAD, C_GetSlotInfo(0, nullptr)),
    BAD("slot info: huge slot", CKR_SLOT_ID_INVALID, C_GetSlotInfo(kHuge, &b.slot_info)),
    BAD("token info: null", CKR_ARGUMENTS_BAD, C_GetTokenInfo(0, nullptr)),
    BAD("token info: huge slot", CKR_SLOT_ID_INVALID, C_GetTokenInfo(kHuge, &b.token_info)),
    BAD("mechanism list: null count", CKR_ARGUMENTS_BAD, C_GetMechanismList(0, b.mechanisms, nullptr)),
    BAD("mechanism list: zero room", CKR_BUFFER_TOO_SMALL, C_GetMechanismList(0, b.mechanisms, (b.len = 0, &b.len))),
    BAD("mechanism list: huge room", CKR_OK, C_GetMechanismList(0, b.mechanisms, (b.len = kHuge, &b.len))),
    BAD("mechanism list: huge slot", CKR_SLOT_ID_INVALID, C_GetMechanismList(kHuge, b.mechanisms, &b.len)),
    BAD("mechanism info: null", CKR_ARGUMENTS_BAD, C_GetMechanismInfo(0, CKM_SHA256, nullptr)),
    BAD("mechanism info: made-up type", CKR_MECHANISM_INVALID, C_GetMechanismInfo(0, 0x7fff1234, &b.mechanism_info)),
    BAD("init token: huge slot", CKR_SLOT_ID_INVALID, C_InitToken(kHuge, Pin(kSoPin), kPinLen, b.label)),
    BAD("init token: null PIN", CKR_ARGUMENTS_BAD, C_InitToken(1, nullptr, kPinLen, b.label)),
    BAD("init token: zero PIN length", CKR_PIN_LEN_RANGE, C_InitToken(1, Pin(kSoPin), 0, b.label)),
    BAD("init token: short PIN", CKR_PIN_LEN_RANGE, C_InitToken(1, Pin(kSoPin), kPinLen - 1, b.label)),
    BAD("init PIN: not the SO", CKR_USER_NOT_LOGGED_IN, C_InitPIN(p.live, Pin(kUserPin), kPinLen)),
    BAD("set PIN: null old PIN", CKR_ARGUMENTS_BAD, C_SetPIN(p.live, nullptr, kPinLen, Pin(kNewUserPin), kPinLen)),
    BAD("set PIN: null new PIN", CKR_ARGUMENTS_BAD, C_SetPIN(p.live, Pin(kUserPin), kPinLen, nullptr, kPinLen)),
    BAD("set PIN: short new PIN", CKR_PIN_LEN_RANGE, C_SetPIN(p.live, Pin(kUserPin), kPinLen, Pin(kNewUserPin), 1)),
    BAD("set PIN: zero old length", CKR_PIN_LEN_RANGE, C_SetPIN(p.live, Pin(kUserPin), 0, Pin(kNewUserPin), kPinLen)),
    BAD("open session: null out", CKR_ARGUMENTS_BAD, C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr)),
    BAD("open session: huge slot", CKR_SLOT_ID_INVALID,
        C_OpenSession(kHuge, CKF_SERIAL_SESSION, nullptr, nullptr, &b.handle)),
    BAD("close all: huge slot", CKR_SLOT_ID_INVALID, C_CloseAllSessions(kHuge)),
    BAD("session info: null", CKR_ARGUMENTS_BAD, C_GetSessionInfo(p.live, nullptr)),
    BAD("login: already in", CKR_USER_ALREADY_LOGGED_IN, C_Login(p.live, CKU_USER, Pin(kUserPin), kPinLen)),
    BAD("login: made-up user type", CKR_USER_TYPE_INVALID, C_Login(p.live, kHuge, Pin(kUserPin), kPinLen)),
    BAD("create: null out", CKR_OBJECT_HANDLE_INVALID, C_CreateObject(p.live, b.templ, 1, nullptr)),
    BAD("create: null template", CKR_ARGUMENTS_BAD, C_CreateObject(p.live, nullptr, 1, &b.handle)),
    BAD("copy: destroyed object", CKR_OBJECT_HANDLE_INVALID, C_CopyObject(p.live, p.gone, nullptr, 0, &b.handle)),
    BAD("copy: made-up object", CKR_OBJECT_HANDLE_INVALID, C_CopyObject(p.live, kMadeUpHandle, nullptr, 0, &b.handle)),
    BAD("copy: null out", CKR_FUNCTION_FAILED, C_CopyObject(p.live, p.object, nullptr, 0, nullptr)),
    BAD("copy: null template", CKR_ARGUMENTS_BAD, C_CopyObject(p.live, p.object, nullptr, 1, &b.handle)),
    BAD("destroy: destroyed object", CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(p.live, p.gone)),
    BAD("destroy: made-up object", CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(p.live, kMadeUpHandle)),
    BAD("destroy: zero object", CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(p.live, 0)),
    BAD("size: null", CKR_ARGUMENTS_BAD, C_GetObjectSize(p.live, p.object, nullptr)),
    BAD("size: destroyed object", CKR_OBJECT_HANDLE_INVALID, C_GetObjectSize(p.live, p.gone, &b.len)),
    BAD("get: huge room", CKR_OK,
        C_GetAttributeValue(p.live, p.object, (b.templ[0] = {CKA_VALUE, b.bytes, kHuge}, b.templ), 1)),
    BAD("get: null template", CKR_ARGUMENTS_BAD, C_GetAttributeValue(p.live, p.object, nullptr, 1)),
    BAD("get: destroyed object", CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(p.live, p.gone, b.templ, 1)),
    BAD("set: null template", CKR_ARGUMENTS_BAD, C_SetAttributeValue(p.live, p.object, nullptr, 1)),
    BAD("set: made-up object", CKR_OBJECT_HANDLE_INVALID, C_SetAttributeValue(p.live, kMadeUpHandle, b.templ, 1)),
    BAD("find: not started", CKR_OPERATION_NOT_INITIALIZED, C_FindObjects(p.live, &b.handle, 1, &b.len)),
    BAD("find: null count", CKR_ARGUMENTS_BAD, C_FindObjects(p.live, &b.handle, 1, nullptr)),
    BAD("find: start", CKR_OK, C_FindObjectsInit(p.live, nullptr, 0)),
    BAD("find: huge room", CKR_OK, C_FindObjects(p.live, &b.handle, kHuge, &b.len)),
    BAD("find: end", CKR_OK, C_FindObjectsFinal(p.live)),
    BAD("random: null buffer", CKR_ARGUMENTS_BAD, C_GenerateRandom(p.live, nullptr, 16)),
    BAD("seed: null buffer", CKR_ARGUMENTS_BAD, C_SeedRandom(p.live, nullptr, 16)),
    BAD("wait for event: null", CKR_FUNCTION_NOT_SUPPORTED, C_WaitForSlotEvent(0, nullptr, nullptr)),
    BAD("initialize: twice", CKR_CRYPTOKI_ALREADY_INITIALIZED, C_Initialize(nullptr)),
};

// Entries with a length but no value, a type given twice and a missing or
// malformed class, in every call that takes an object template.
CK_OBJECT_CLASS g_data = CKO_DATA, g_secret = CKO_SECRET_KEY, g_unknown = 0x7fff0001;
// The value is a good class; its row fails because it states a length of 4 where a 64-bit CK_ULONG
// takes 8.
CK_ULONG g_short_class = CKO_DATA;
// Six bytes with the terminator; the rows pass 5, as attribute values carry none.
char g_label[] = "label";
// A null value is refused with CKR_ARGUMENTS_BAD when its length is not zero, as with the label of
// length 5. With length 0 it counts as an empty value, so the class entry gets as far as the class
// check and fails there with CKR_ATTRIBUTE_VALUE_INVALID. Each row must fail, so none depends on
// an earlier one.
const BadCall kTemplateCalls[] = {
    BAD("create: value missing", CKR_ARGUMENTS_BAD,
        C_CreateObject(p.live, (b.templ[0] = {CKA_LABEL, nullptr, 5}, b.templ), 1, &b.handle)),
    BAD("copy: value missing", CKR_ARGUMENTS_BAD,
        C_CopyObject(p.live, p.object, (b.templ[0] = {CKA_LABEL, nullptr, 5}, b.templ), 1, &b.handle)),
    BAD("set: value missing", CKR_ARGUMENTS_BAD,
        C_SetAttributeValue(p.live, p.object, (b.templ[0] = {CKA_LABEL, nullptr, 5}, b.templ), 1)),
    BAD("find: value missing", CKR_ARGUMENTS_BAD,
        C_FindObjectsInit(p.live, (b.templ[0] = {CKA_LABEL, nullptr, 5}, b.templ), 1)),
    BAD("create: no class", CKR_TEMPLATE_INCOMPLETE,
        C_CreateObject(p.live, (b.templ[0] = {CKA_LABEL, g_label, 5}, b.templ), 1, &b.handle)),
    BAD("create: short class", CKR_ATTRIBUTE_VALUE_INVALID,
        C_CreateObject(p.live, (b.templ[0] = {CKA_CLASS, &g_short_class, 4}, b.templ), 1, &b.handle)),
    BAD("create: class without value", CKR_ATTRIBUTE_VALUE_INVALID,
        C_CreateObject(p.live, (b.templ[0] = {CKA_CLASS, nullptr, 0}, b.templ), 1, &b.handle)),
    BAD("create: unknown class", CKR_ATTRIBUTE_VALUE_INVALID,
        C_CreateObject(p.live, (b.templ[0] = {CKA_CLASS, &g_unknown, sizeof(g_unknown)}, b.templ), 1, &b.handle)),
    BAD("create: key without type", CKR_TEMPLATE_INCOMPLETE,
        C_CreateObject(p.live, (b.templ[0] = {CKA_CLASS, &g_secret, sizeof(g_secret)}, b.templ), 1, &b.handle)),
};
#undef BAD

// The same template kinds given twice: create, copy and set refuse them.
TEST_F(TokenTest, TemplateWithAnAttributeTwiceIsInconsistent) {
  CK(f_->C_Initialize(nullptr));
  InitTokenWithUser(0);
  CK_SESSION_HANDLE h = Open(0, true);
  CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));
  CK_OBJECT_HANDLE obj = CreateData(h, "original", "value", false);
  CK_OBJECT_CLASS other = CKO_CERTIFICATE;
  // The entries disagree, data against certificate, so taking the first or the last would give
  // different objects.
  CK_ATTRIBUTE twice[] = {{CKA_CLASS, &g_data, sizeof(g_data)}, {CKA_CLASS, &other, sizeof(other)}};
  // The same text with lengths 5 and 3, which makes the labels "label" and "lab".
  CK_ATTRIBUTE labels[] = {{CKA_LABEL, g_label, 5}, {CKA_LABEL, g_label, 3}};
  CK_OBJECT_HANDLE out = 0;
  EXPECT_EQ(f_->C_CreateObject(h, twice, 2, &out), static_cast<CK_RV>(CKR_TEMPLATE_INCONSISTENT));
  EXPECT_EQ(f_->C_CopyObject(h, obj, labels, 2, &out), static_cast<CK_RV>(CKR_TEMPLATE_INCONSISTENT));
  EXPECT_EQ(f_->C_SetAttributeValue(h, obj, labels, 2), static_cast<CK_RV>(CKR_TEMPLATE_INCONSISTENT));
  char label[16] = {};
  CK_ATTRIBUTE read = {CKA_LABEL, label, sizeof(label)};
  CK(f_->C_GetAttributeValue(h, obj, &read, 1));
  // The call replaces the room of 16 in ulValueLen with the real length, 8 for "original", which
  // bounds the string. Either of the refused labels here would mean that the set was partly
  // applied.
  EXPECT_EQ(std::string(label, read.ulValueLen), "original");
  EXPECT_EQ(FindByLabel(h, "original").size(), 1u) << "nothing made";
}

// Gives each test its own started token with one kept object, and the means to run a table and
// check the result.
class BadInput : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to stop by itself before it uses f_.
    if (IsSkipped() || HasFatalFailure()) return;
    CK(f_->C_Initialize(nullptr));
    InitTokenWithUser(0);
    p_.f = f_;
    // The token must not hand this handle out again for live. If it did, stale would be valid and
    // the C_CloseSession row would close the working session.
    p_.stale = Open(0, false);
    CK(f_->C_CloseSession(p_.stale));
    p_.live = Open(0, true);
    // Login follows the closing of the stale session, because closing the last session with a
    // token logs the user out.
    CK(f_->C_Login(p_.live, CKU_USER, Pin(kUserPin), kPinLen));
    // Leave this the only living object, as the huge-room search has space for one handle.
    p_.object = CreateData(p_.live, "kept", "kept value");
    // Created and then destroyed, so that the handle was once real, unlike kMadeUpHandle.
    p_.gone = CreateData(p_.live, "gone", "gone value", false);
    CK(f_->C_DestroyObject(p_.live, p_.gone));
  }

  // The session still works and the object kept its label and value.
  void ExpectNothingLost() {
    CK_SESSION_INFO info;
    CK(f_->C_GetSessionInfo(p_.live, &info));
    // This state needs both a read/write session and a logged-in user, so a stray logout shows up
    // here.
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
    EXPECT_EQ(Value(p_.live, p_.object), "kept value");
    // Comparing the whole list also catches a second object with the same label, such as a copy
    // made by a call that should have failed.
    EXPECT_EQ(FindByLabel(p_.live, "kept"), std::vector<CK_OBJECT_HANDLE>{p_.object});
  }

  // Runs the rows in table order. A wrong answer does not stop the loop, so one failed find row
  // can make the following ones fail too.
  void RunAll(const BadCall *calls, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(calls[i].what);
      Buffers b;
      EXPECT_EQ(calls[i].call(p_, b), calls[i].expected);
    }
  }

  // Zeroed, so that the handles are 0 rather than random if SetUp stops early.
  Probe p_{};
};

TEST_F(BadInput, StaleMadeUpAndZeroSessionHandles) {
  for (const SessionRow &row : kSessionRows) {
    // The last value is a living handle of the wrong kind: an object's handle must not pass for a
    // session's.
    for (CK_SESSION_HANDLE h : {p_.stale, CK_SESSION_HANDLE{kMadeUpHandle}, CK_SESSION_HANDLE{0}, p_.object}) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(h));
      Buffers b;
      // With a real object the session handle is the decisive fault; a C_DestroyObject that
      // ignored it would remove the kept object, which ExpectNothingLost would notice.
      b.handle = p_.object;
      CK_RV rv = row.call(f_, h, b);
      // An offered row may answer with either of the two codes, a row not offered only with
      // CKR_FUNCTION_NOT_SUPPORTED.
      if (row.offered && rv != CKR_FUNCTION_NOT_SUPPORTED) {
        EXPECT_EQ(rv, static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
      } else {
        EXPECT_EQ(rv, static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
      }
    }
  }
  ExpectNothingLost();
}

TEST_F(BadInput, NullPointersLengthsAndObjectHandles) {
  RunAll(kBadCalls, std::size(kBadCalls));
  ExpectNothingLost();
}

TEST_F(BadInput, MalformedTemplates) {
  RunAll(kTemplateCalls, std::size(kTemplateCalls));
  ExpectNothingLost();
}

// After C_Finalize every call that needs the token's state says so; the slot
// and library queries answer as they do before any C_Initialize.
TEST_F(BadInput, CallsAfterFinalize) {
  CK(f_->C_Finalize(nullptr));
  // Shared by all rows below, which is enough because only the return codes are looked at.
  Buffers b;
  EXPECT_EQ(f_->C_InitToken(0, Pin(kSoPin), kPinLen, b.label), static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &b.handle),
            static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
  for (const SessionRow &row : kSessionRows) {
    SCOPED_TRACE(row.name);
    CK_RV rv = row.call(f_, p_.live, b);
    // No single code fits all rows, since those not offered may answer CKR_FUNCTION_NOT_SUPPORTED,
    // so it only has to be an error.
    EXPECT_NE(rv, static_cast<CK_RV>(CKR_OK));
  }
  // A second C_Finalize in a row is accepted and is no error.
  EXPECT_EQ(f_->C_Finalize(nullptr), static_cast<CK_RV>(CKR_OK));
  // A null list asks only for the number of slots, so b.len needs no starting value.
  CK(f_->C_GetSlotList(CK_FALSE, nullptr, &b.len));
  CK(f_->C_Initialize(nullptr));
  CK_SESSION_HANDLE h = Open(0, true);
  CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));
  // Handles from before C_Finalize are not used again; the object is found by its label in the new
  // session.
  std::vector<CK_OBJECT_HANDLE> kept = FindByLabel(h, "kept");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Value(h, kept[0]), "kept value");
}

}  // namespace
