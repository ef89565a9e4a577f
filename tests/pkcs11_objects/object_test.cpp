// Objects, template checks and object management.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "objects/handles.h"
#include "objects/management.h"
#include "object_fixture.h"

namespace {

// Exercises the object layer from the rules down to the memory. The first tests call the create,
// read, modify, copy and destroy functions with a context and check return codes, login rules and
// the contents of the two lists. Later ones work on records directly: attribute storage inside one
// allocation, the public mark, the registry that maps handles to records, and the bulk loading and
// dropping of objects. Where a call must fail, the tests also check that it left nothing changed.
// The helper here makes the AES key that the sensitivity and copy tests start from.
class ObjectTest : public TokenFixture {
 protected:
  // A public secret AES key with the given security attributes, as a session object.
  CK_OBJECT_HANDLE AesKey(bool sensitive, bool extractable, std::vector<CK_ATTRIBUTE> extra = {}) {
    // CKA_PRIVATE FALSE lets the key be made without a login, since secret keys are private by
    // default. The two history attributes are made to agree with the arguments: AesKey(true,
    // false) is always sensitive and never extractable.
    std::vector<CK_ATTRIBUTE> t = {Ulong(CKA_CLASS, CKO_SECRET_KEY),
                                   Ulong(CKA_KEY_TYPE, CKK_AES),
                                   Bool(CKA_PRIVATE, false),
                                   Bool(CKA_SENSITIVE, sensitive),
                                   Bool(CKA_EXTRACTABLE, extractable),
                                   Bool(CKA_ALWAYS_SENSITIVE, sensitive),
                                   Bool(CKA_NEVER_EXTRACTABLE, !extractable),
                                   Bytes(CKA_VALUE, std::string(32, 'k'))};
    // The extra entries should be of types not given above: CreationRules shows that a repeated
    // class is refused.
    t.insert(t.end(), extra.begin(), extra.end());
    return Create(t);
  }
};

// Checks which code each kind of bad template gets, in the public read-write state, so the cases
// that need a login fail with CKR_USER_NOT_LOGGED_IN.
TEST_F(ObjectTest, CreationRules) {
  struct Case {
    const char *what;
    std::vector<CK_ATTRIBUTE> templ;
    CK_RV rv;
  };
  // Several rows differ only slightly but get different codes. A missing key type is incomplete,
  // while one of four bytes cannot be read, so no template is found and the value is invalid. A
  // boolean of length 0 is inconsistent, while length 1 with a null pointer is a bad argument.
  // CKA_OWNER selects the attribute-certificate template, which has no
  // CKA_HASH_OF_SUBJECT_PUBLIC_KEY, so that pair is inconsistent.
  Case cases[] = {
      {"no class", {Bytes(CKA_LABEL, "l")}, CKR_TEMPLATE_INCOMPLETE},
      {"key without key type", {Ulong(CKA_CLASS, CKO_SECRET_KEY)}, CKR_TEMPLATE_INCOMPLETE},
      {"DES2 has no template",
       {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_DES2)},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"hardware feature", {Ulong(CKA_CLASS, CKO_HW_FEATURE)}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"unknown key type",
       {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, 0x7777)},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"class given twice", {Ulong(CKA_CLASS, CKO_DATA), Ulong(CKA_CLASS, CKO_DATA)}, CKR_TEMPLATE_INCONSISTENT},
      {"attribute not in template", {Ulong(CKA_CLASS, CKO_DATA), Bytes(CKA_MODULUS, "m")}, CKR_TEMPLATE_INCONSISTENT},
      {"vendor attribute", {Ulong(CKA_CLASS, CKO_DATA), Bytes(CKA_VENDOR_DEFINED | 5, "v")}, CKR_TEMPLATE_INCONSISTENT},
      {"bool of two bytes", {Ulong(CKA_CLASS, CKO_DATA), Bytes(CKA_PRIVATE, "\1\1")}, CKR_TEMPLATE_INCONSISTENT},
      {"ulong of four bytes",
       {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES), Bytes(CKA_VALUE_LEN, "1234")},
       CKR_TEMPLATE_INCONSISTENT},
      {"key type too short to read: no template",
       {Ulong(CKA_CLASS, CKO_SECRET_KEY), Bytes(CKA_KEY_TYPE, "1234")},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"fixed-length kind without value",
       {Ulong(CKA_CLASS, CKO_DATA), {CKA_PRIVATE, nullptr, 0}},
       CKR_TEMPLATE_INCONSISTENT},
      {"fixed-length kind with its length but no pointer",
       {Ulong(CKA_CLASS, CKO_DATA), {CKA_PRIVATE, nullptr, 1}},
       CKR_ARGUMENTS_BAD},
      {"token object, nobody logged in", {Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_TOKEN, true)}, CKR_USER_NOT_LOGGED_IN},
      {"trusted needs the SO, even FALSE",
       {Ulong(CKA_CLASS, CKO_CERTIFICATE), Bool(CKA_TRUSTED, false)},
       CKR_USER_NOT_LOGGED_IN},
      {"owner selects the attribute-certificate template",
       {Ulong(CKA_CLASS, CKO_CERTIFICATE), Bytes(CKA_OWNER, "o"), Bytes(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, "h")},
       CKR_TEMPLATE_INCONSISTENT},
      {"read-only attribute is fine at creation",
       {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES), Bool(CKA_LOCAL, true), Bool(CKA_PRIVATE, false),
        Bytes(CKA_VALUE, std::string(16, 'k'))},
       CKR_OK},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A nonzero start shows that a failed creation sets the handle to 0.
    CK_OBJECT_HANDLE h = 77;
    size_t before = ObjectHandles().Size();
    EXPECT_EQ(c.rv, ObjectCreate(&ctx_, c.templ.data(), c.templ.size(), &h));
    if (c.rv != CKR_OK) {
      EXPECT_EQ(0u, h);
      EXPECT_EQ(before, ObjectHandles().Size());  // nothing left behind
    }
  }
  // The counterpart of the refused CKA_TRUSTED row: the SO may set it. The certificate is public
  // by default, so the SO can create it without the user.
  SetState(CKS_RW_SO_FUNCTIONS, true);
  CK_ATTRIBUTE trusted[] = {Ulong(CKA_CLASS, CKO_CERTIFICATE), Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
                            Bytes(CKA_SUBJECT, "s"), Bytes(CKA_VALUE, "v"), Bool(CKA_TRUSTED, true)};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(CKR_OK, ObjectCreate(&ctx_, trusted, 5, &h));
}

// An entry without a value is accepted but not stored as given. Completion then adds the default,
// so the object must end with exactly one CKA_APPLICATION, not two and not none.
TEST_F(ObjectTest, CreateStoresOnlyEntriesWithValues) {
  CK_OBJECT_HANDLE h = Create({Ulong(CKA_CLASS, CKO_DATA), Bytes(CKA_LABEL, "first"), {CKA_APPLICATION, nullptr, 0}});
  ObjectRecord *o = ObjectFromHandle(h);
  ASSERT_NE(nullptr, o);
  struct Counts {
    int labels = 0, applications = 0;
  } counts;
  // The visitor is a plain function pointer, so the lambda cannot capture anything; the counters
  // reach it through the void pointer passed as the last argument.
  LListVisit(
      &o->attributes,
      [](void *item, void *arg) {
        auto *c = static_cast<Counts *>(arg);
        CK_ATTRIBUTE_TYPE type = static_cast<AttributeRecord *>(item)->type;
        // The comparison adds 0 or 1, so duplicates would show up as a count above one.
        c->labels += type == CKA_LABEL;
        c->applications += type == CKA_APPLICATION;
        return true;
      },
      &counts);
  EXPECT_EQ(1, counts.labels);
  EXPECT_EQ(1, counts.applications);  // the empty entry stored nothing; its default is one empty value
  char buf[16];
  CK_ATTRIBUTE get = {CKA_LABEL, buf, sizeof(buf)};
  EXPECT_EQ(CKR_OK, ObjectGetAttributes(&ctx_, h, &get, 1));
  EXPECT_EQ("first", std::string(buf, get.ulValueLen));
}

// Pins the code for each null argument, as they differ between calls: a null output handle is
// CKR_OBJECT_HANDLE_INVALID for creation but CKR_FUNCTION_FAILED for a copy.
TEST_F(ObjectTest, NullArguments) {
  CK_ATTRIBUTE t[] = {Ulong(CKA_CLASS, CKO_DATA)};
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectCreate(&ctx_, t, 1, nullptr));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectCreateCheckOut(nullptr));
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, ObjectCreate(&ctx_, nullptr, 1, &h));
  h = Create({Ulong(CKA_CLASS, CKO_DATA)});
  EXPECT_EQ(CKR_ARGUMENTS_BAD, ObjectGetSize(&ctx_, h, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, ObjectGetAttributes(&ctx_, h, nullptr, 2));
  // A null template is an error only when the count says there are entries; with a count of 0
  // there is nothing to read and the call succeeds.
  EXPECT_EQ(CKR_OK, ObjectGetAttributes(&ctx_, h, nullptr, 0));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, ObjectSetAttributes(&ctx_, h, nullptr, 1));
  EXPECT_EQ(CKR_FUNCTION_FAILED, ObjectCopy(&ctx_, h, nullptr, 0, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, ObjectDestroy(nullptr, h));
}

// A handle must be looked up, never used as a pointer. Arbitrary numbers and real addresses have
// to be refused without being followed.
TEST_F(ObjectTest, StaleAndForeignHandlesAreRejected) {
  CK_OBJECT_HANDLE h = Create({Ulong(CKA_CLASS, CKO_DATA)});
  int on_stack = 0;
  // Zero, neighbours of a valid handle, a wild number, a stack address and the address of the
  // record itself. The last shows that a handle is not simply the record's pointer.
  CK_OBJECT_HANDLE bogus[] = {0,          h + 1,
                              0xdeadbeef, reinterpret_cast<CK_OBJECT_HANDLE>(&on_stack),
                              h + 8,      reinterpret_cast<CK_OBJECT_HANDLE>(ObjectFromHandle(h))};
  CK_ULONG size = 0;
  for (CK_OBJECT_HANDLE b : bogus) {
    SCOPED_TRACE(b);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectGetSize(&ctx_, b, &size));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectDestroy(&ctx_, b));
  }
  // The real handle still works after the refused attempts. It then goes stale at once, so a
  // second destroy fails like any unknown handle.
  EXPECT_EQ(CKR_OK, ObjectDestroy(&ctx_, h));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectGetSize(&ctx_, h, &size));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectDestroy(&ctx_, h));
  EXPECT_EQ(0u, LListCount(&session_objects_));
}

// Session objects of one slot share one list, and each remembers the session that made it.
// Visibility follows the list, while cleanup follows the session number.
TEST_F(ObjectTest, SessionObjectsAreSharedAndGoWithTheirSession) {
  ctx_.session = 1;
  // The copy keeps the same list pointers, so both contexts see the same objects and differ only
  // in the session number.
  ObjectContext other = ctx_;
  other.session = 2;
  CK_OBJECT_HANDLE mine = Create({Ulong(CKA_CLASS, CKO_DATA)});
  CK_OBJECT_HANDLE kept = Create({Ulong(CKA_CLASS, CKO_DATA)});
  CK_OBJECT_HANDLE theirs = 0;
  CK_ATTRIBUTE data = Ulong(CKA_CLASS, CKO_DATA);
  ASSERT_EQ(CKR_OK, ObjectCreate(&other, &data, 1, &theirs));
  // Another session of the slot reads and destroys them like its own.
  CK_ULONG size = 0;
  EXPECT_EQ(CKR_OK, ObjectGetSize(&other, mine, &size));
  EXPECT_EQ(CKR_OK, ObjectDestroy(&other, mine));
  // Destroyed through the other session, the object is gone for its creator too.
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectGetSize(&ctx_, mine, &size));
  // Closing session 2 takes its objects only.
  DestroySessionObjects(&session_objects_, 2);
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectGetSize(&ctx_, theirs, &size));
  EXPECT_EQ(CKR_OK, ObjectGetSize(&ctx_, kept, &size));
  // Of the three objects, mine was destroyed by hand and theirs went with session 2, so kept is
  // the one left.
  EXPECT_EQ(1u, LListCount(&session_objects_));
}

// Makes private and public objects as the user, then tries to reach them with nobody logged in and
// as the SO. To both, a private object must look as if it did not exist.
TEST_F(ObjectTest, PrivateObjectsExistOnlyForTheUser) {
  std::string key(16, 'k');
  SetState(CKS_RW_USER_FUNCTIONS, true);
  CK_OBJECT_HANDLE secret =
      Create({Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES), Bytes(CKA_VALUE, key)});
  CK_OBJECT_HANDLE note = Create({Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_PRIVATE, true)});
  // A data object is public by default, so this one stays reachable in all three states.
  CK_OBJECT_HANDLE open = Create({Ulong(CKA_CLASS, CKO_DATA)});
  CK_OBJECT_HANDLE token_note = Create({Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_TOKEN, true), Bool(CKA_PRIVATE, true)});
  // The SO is tested beside the public state because being logged in is not enough: private
  // objects belong to the user.
  for (CK_STATE state : {CKS_RW_PUBLIC_SESSION, CKS_RW_SO_FUNCTIONS}) {
    SCOPED_TRACE(state);
    SetState(state, true);
    // Nothing private is made without the user: a secret key is private by default.
    struct Make {
      std::vector<CK_ATTRIBUTE> templ;
      CK_RV rv;
    } makes[] = {
        {{Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES), Bytes(CKA_VALUE, key)},
         CKR_USER_NOT_LOGGED_IN},
        {{Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_PRIVATE, true)}, CKR_USER_NOT_LOGGED_IN},
        {{Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES), Bytes(CKA_VALUE, key),
          Bool(CKA_PRIVATE, false)},
         CKR_OK},
    };
    for (Make &m : makes) {
      CK_OBJECT_HANDLE h = 0;
      EXPECT_EQ(m.rv, ObjectCreate(&ctx_, m.templ.data(), m.templ.size(), &h));
    }
    // A public object must not become private by a side door either, so both changing it in place
    // and copying it with CKA_PRIVATE TRUE are refused.
    CK_ATTRIBUTE make_private = Bool(CKA_PRIVATE, true);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, ObjectSetAttributes(&ctx_, open, &make_private, 1));
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, ObjectCopy(&ctx_, open, &make_private, 1, &copy));
    // The private objects' handles are invalid for every call.
    for (CK_OBJECT_HANDLE h : {secret, note, token_note}) {
      CK_ULONG size = 0;
      CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
      // The code is CKR_OBJECT_HANDLE_INVALID and not a login error, so the caller does not learn
      // that the object exists.
      EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectGetSize(&ctx_, h, &size));
      EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectGetAttributes(&ctx_, h, &label, 1));
      EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectSetAttributes(&ctx_, h, &label, 1));
      EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectCopy(&ctx_, h, nullptr, 0, &copy));
      EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ObjectDestroy(&ctx_, h));
      EXPECT_FALSE(ObjectAccessible(&ctx_, ObjectFromHandle(h)));
    }
  }
  // A logout destroys the private session objects and nothing else.
  DestroyPrivateObjects(&session_objects_);
  EXPECT_EQ(nullptr, ObjectFromHandle(secret));
  EXPECT_EQ(nullptr, ObjectFromHandle(note));
  EXPECT_NE(nullptr, ObjectFromHandle(open));
  // Each of the two states added one AES key with CKA_PRIVATE FALSE, so 1 + 2 = 3. The private
  // token object is in the other list, which the call above was not given.
  EXPECT_EQ(3u, LListCount(&session_objects_));  // open and the two public keys made above
}

// Writing a token object depends on the session being read-write and on the slot state. Either one
// being read-only gives CKR_TOKEN_WRITE_PROTECTED, and the refused creation leaves both lists
// empty.
TEST_F(ObjectTest, TokenWriteCheck) {
  SetState(CKS_RO_USER_FUNCTIONS, false);
  CK_ATTRIBUTE t[] = {Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_TOKEN, true)};
  CK_OBJECT_HANDLE h = 9;
  EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED, ObjectCreate(&ctx_, t, 2, &h));
  EXPECT_EQ(0u, h);
  EXPECT_EQ(0u, LListCount(&token_objects_) + LListCount(&session_objects_));
  SetState(CKS_RW_USER_FUNCTIONS, true);
  ASSERT_EQ(CKR_OK, ObjectCreate(&ctx_, t, 2, &h));
  EXPECT_EQ(1u, LListCount(&token_objects_));
  // The same session turned read-only by the slot state can no longer change it.
  SetState(CKS_RO_USER_FUNCTIONS, true);
  // The session flag is still read-write here; the read-only slot state alone is enough to refuse
  // the change.
  EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED, ObjectDestroy(&ctx_, h));
  CK_ATTRIBUTE label = Bytes(CKA_LABEL, "x");
  EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED, ObjectSetAttributes(&ctx_, h, &label, 1));
  SetState(CKS_RW_USER_FUNCTIONS, true);
  EXPECT_EQ(CKR_OK, ObjectDestroy(&ctx_, h));
  EXPECT_EQ(0u, LListCount(&token_objects_));
}

// The hook must run once for each successful change to a token object, whether created, modified
// or destroyed, and not for session objects. A missed call would leave the change unreported to
// whoever set the hook.
TEST_F(ObjectTest, TokenChangesAreReported) {
  int changes = 0;
  // The hook is a plain function pointer, so the counter is reached through hook_arg and not by
  // capture.
  ctx_.token_objects_changed = [](void *arg) { ++*static_cast<int *>(arg); };
  ctx_.hook_arg = &changes;
  SetState(CKS_RW_USER_FUNCTIONS, true);
  CK_OBJECT_HANDLE session = Create({Ulong(CKA_CLASS, CKO_DATA)});
  EXPECT_EQ(0, changes);
  CK_OBJECT_HANDLE token = Create({Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_TOKEN, true)});
  EXPECT_EQ(1, changes);
  CK_ATTRIBUTE label = Bytes(CKA_LABEL, "l");
  EXPECT_EQ(CKR_OK, ObjectSetAttributes(&ctx_, token, &label, 1));
  EXPECT_EQ(2, changes);
  // The same change on the session object leaves the count at 2.
  EXPECT_EQ(CKR_OK, ObjectSetAttributes(&ctx_, session, &label, 1));
  EXPECT_EQ(2, changes);
  EXPECT_EQ(CKR_OK, ObjectDestroy(&ctx_, token));
  EXPECT_EQ(3, changes);
}

// The size is 64 for each attribute plus the value bytes. The three given attributes and five
// defaults make 8 * 64 = 512, and the values add 8 + 1 + 5 + 1 + 1 = 16, so 528 is expected. A new
// default on data objects would change this number.
TEST_F(ObjectTest, ObjectSizeCountsSixtyFourPerAttribute) {
  CK_OBJECT_HANDLE h = Create({Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_PRIVATE, false), Bytes(CKA_LABEL, "abcde")});
  CK_ULONG size = 0;
  EXPECT_EQ(CKR_OK, ObjectGetSize(&ctx_, h, &size));
  // 8, 1 and 5 bytes given, then the defaults: CKA_TOKEN and CKA_MODIFIABLE of one
  // byte, CKA_APPLICATION, CKA_OBJECT_ID and CKA_VALUE empty.
  EXPECT_EQ(8 * 64u + 8 + 1 + 5 + 1 + 1, size);
}

// One failing entry must not stop the rest from being answered, so the caller learns the result
// for each entry from its ulValueLen and not from the return code alone.
TEST_F(ObjectTest, GetAttributeValueProcessesEveryEntry) {
  CK_OBJECT_HANDLE h = Create({Ulong(CKA_CLASS, CKO_DATA), Bytes(CKA_LABEL, "label")});
  CK_ULONG cls = 0;
  char small[2];
  // An absent type, a readable value and a buffer too short for the five-byte label. The middle
  // entry must be filled in although its neighbours fail.
  CK_ATTRIBUTE t[] = {{CKA_MODULUS, nullptr, 0}, {CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, small, sizeof(small)}};
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, ObjectGetAttributes(&ctx_, h, t, 3));
  // CK_UNAVAILABLE_INFORMATION in the length marks an entry that could not be answered, both for
  // the absent type and for the short buffer.
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[0].ulValueLen);
  EXPECT_EQ(8u, t[1].ulValueLen);
  EXPECT_EQ(CKO_DATA, cls);
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[2].ulValueLen);

  // Types the object lacks, of any origin, answer CKR_ATTRIBUTE_TYPE_INVALID.
  CK_ATTRIBUTE absent[] = {{0x40000615 /* a later-version array type */, nullptr, 0},
                           {CKA_VENDOR_DEFINED | 0x4711, nullptr, 0},
                           {0x1202 /* a later-version type */, nullptr, 0},
                           {CKA_LABEL, nullptr, 0}};
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, ObjectGetAttributes(&ctx_, h, absent, 4));
  // The label entry after the three absent ones still gets its length, which shows the loop went
  // on to the end.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, absent[i].ulValueLen) << i;
  EXPECT_EQ(5u, absent[3].ulValueLen);  // length query, nothing written
}

// Protection applies to the secret parts only: the modulus of a sensitive key is still readable in
// the same call that withholds the private exponent.
TEST_F(ObjectTest, SensitiveValuesAreWithheld) {
  SetState(CKS_RW_USER_FUNCTIONS, true);  // the private key needs the user
  CK_OBJECT_HANDLE h =
      Create({Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA), Bool(CKA_SENSITIVE, true),
              Bytes(CKA_MODULUS, "modulus"), Bytes(CKA_PRIVATE_EXPONENT, "secret")});
  char buf[32];
  // Both entries use the same buffer. This works because the withheld one writes nothing, so the
  // buffer ends up holding the modulus.
  CK_ATTRIBUTE t[] = {{CKA_PRIVATE_EXPONENT, buf, sizeof(buf)}, {CKA_MODULUS, buf, sizeof(buf)}};
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, ObjectGetAttributes(&ctx_, h, t, 2));
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[0].ulValueLen);
  EXPECT_EQ(7u, t[1].ulValueLen);
  EXPECT_EQ("modulus", std::string(buf, 7));

  // Unextractable is protected too; extractable and not sensitive is not.
  CK_OBJECT_HANDLE locked = AesKey(false, false);
  CK_OBJECT_HANDLE open = AesKey(false, true);
  CK_ATTRIBUTE v = {CKA_VALUE, buf, sizeof(buf)};
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, ObjectGetAttributes(&ctx_, locked, &v, 1));
  // The refused call replaced the length with CK_UNAVAILABLE_INFORMATION, so the buffer size must
  // be set again before the entry is reused.
  v.ulValueLen = sizeof(buf);
  EXPECT_EQ(CKR_OK, ObjectGetAttributes(&ctx_, open, &v, 1));
  EXPECT_EQ(32u, v.ulValueLen);
}

// Security attributes may only move towards more protection: CKA_SENSITIVE from FALSE to TRUE and
// CKA_EXTRACTABLE from TRUE to FALSE.
TEST_F(ObjectTest, ModificationRules) {
  CK_OBJECT_HANDLE sensitive = AesKey(true, true);
  CK_OBJECT_HANDLE plain = AesKey(false, false);
  struct Case {
    const char *what;
    CK_OBJECT_HANDLE object;
    CK_ATTRIBUTE entry;
    CK_RV rv;
  };
  // The rows share two keys and run in order, so an accepted change carries over. After the second
  // row plain is sensitive, and after the fourth the other key is no longer extractable. Class and
  // key type may be restated with their present value, but not changed.
  Case cases[] = {
      {"sensitive TRUE to FALSE", sensitive, Bool(CKA_SENSITIVE, false), CKR_TEMPLATE_INCONSISTENT},
      {"sensitive FALSE to TRUE", plain, Bool(CKA_SENSITIVE, true), CKR_OK},
      {"extractable FALSE to TRUE", plain, Bool(CKA_EXTRACTABLE, true), CKR_TEMPLATE_INCONSISTENT},
      {"extractable TRUE to FALSE", sensitive, Bool(CKA_EXTRACTABLE, false), CKR_OK},
      {"read-only attribute", plain, Bool(CKA_LOCAL, false), CKR_ATTRIBUTE_READ_ONLY},
      // What the key went through is the token's to say.
      {"always sensitive", plain, Bool(CKA_ALWAYS_SENSITIVE, true), CKR_ATTRIBUTE_READ_ONLY},
      {"never extractable", plain, Bool(CKA_NEVER_EXTRACTABLE, true), CKR_ATTRIBUTE_READ_ONLY},
      {"key generation mechanism", plain, Ulong(CKA_KEY_GEN_MECHANISM, CKM_AES_KEY_GEN), CKR_ATTRIBUTE_READ_ONLY},
      {"unknown attribute", plain, Bytes(CKA_MODULUS, "m"), CKR_TEMPLATE_INCONSISTENT},
      {"so-only attribute", plain, Bool(CKA_TRUSTED, false), CKR_USER_NOT_LOGGED_IN},
      {"new label", plain, Bytes(CKA_LABEL, "new"), CKR_OK},
      // Class and key type pick the template that withholds sensitive values.
      {"class changed", sensitive, Ulong(CKA_CLASS, CKO_DATA), CKR_ATTRIBUTE_READ_ONLY},
      {"key type changed", sensitive, Ulong(CKA_KEY_TYPE, CKK_DES2), CKR_ATTRIBUTE_READ_ONLY},
      {"class restated", sensitive, Ulong(CKA_CLASS, CKO_SECRET_KEY), CKR_OK},
      // Emptying CKA_EXTRACTABLE would make the key read as extractable.
      {"extractable without a value", plain, {CKA_EXTRACTABLE, nullptr, 1}, CKR_ARGUMENTS_BAD},
      {"key type restated", sensitive, Ulong(CKA_KEY_TYPE, CKK_AES), CKR_OK},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rv, ObjectSetAttributes(&ctx_, c.object, &c.entry, 1));
  }
  // The final values show that the refused rows left no trace: plain took its new label and became
  // sensitive, yet stayed unextractable.
  EXPECT_EQ("new", Value(plain, CKA_LABEL));
  EXPECT_EQ(std::string(1, '\1'), Value(plain, CKA_SENSITIVE));
  EXPECT_EQ(std::string(1, '\1'), Value(sensitive, CKA_SENSITIVE));
  EXPECT_EQ(std::string(1, '\0'), Value(plain, CKA_EXTRACTABLE));
  char buf[32];
  CK_ATTRIBUTE value = {CKA_VALUE, buf, sizeof(buf)};
  // After the attempts to change its class and key type, the key must still be treated as a secret
  // key whose value is withheld.
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, ObjectGetAttributes(&ctx_, sensitive, &value, 1));
}

// A template is applied as a whole or not at all.
TEST_F(ObjectTest, FailedApplyChangesNothing) {
  CK_OBJECT_HANDLE h = AesKey(true, true, {Bytes(CKA_LABEL, "old")});
  // The acceptable entry comes first on purpose. If entries were applied one by one, the label
  // would already be "new" when the second entry is refused.
  CK_ATTRIBUTE t[] = {Bytes(CKA_LABEL, "new"), Bool(CKA_SENSITIVE, false)};
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, ObjectSetAttributes(&ctx_, h, t, 2));
  EXPECT_EQ("old", Value(h, CKA_LABEL));
  // With CKA_MODIFIABLE FALSE even a harmless label is refused, and the label keeps its empty
  // default.
  CK_OBJECT_HANDLE frozen = Create({Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_MODIFIABLE, false)});
  CK_ATTRIBUTE label = Bytes(CKA_LABEL, "x");
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, ObjectSetAttributes(&ctx_, frozen, &label, 1));
  EXPECT_EQ("", Value(frozen, CKA_LABEL));
}

// A copy takes the source's attributes, changed by the given template under rules like those for
// modification, so copying is no way around the protection of a key.
TEST_F(ObjectTest, CopyObject) {
  CK_OBJECT_HANDLE source = AesKey(true, false, {Bytes(CKA_LABEL, "src")});
  CK_OBJECT_HANDLE copy = 0;
  EXPECT_EQ(CKR_OK, ObjectCopy(&ctx_, source, nullptr, 0, &copy));
  ASSERT_NE(0u, copy);
  EXPECT_NE(source, copy);
  // An equal count shows that a plain copy neither drops attributes nor adds a second set of
  // defaults.
  EXPECT_EQ(LListCount(&ObjectFromHandle(source)->attributes), LListCount(&ObjectFromHandle(copy)->attributes));

  CK_ATTRIBUTE label = Bytes(CKA_LABEL, "copy");
  ASSERT_EQ(CKR_OK, ObjectCopy(&ctx_, source, &label, 1, &copy));
  EXPECT_EQ("copy", Value(copy, CKA_LABEL));
  // The history attributes must travel with the key, or the copy of a protected key would lose the
  // record of it.
  for (CK_ATTRIBUTE_TYPE t : {CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}) {
    EXPECT_EQ(Value(source, t), Value(copy, t)) << t;
  }
  EXPECT_EQ("src", Value(source, CKA_LABEL));

  CK_ATTRIBUTE unsensitive = Bool(CKA_SENSITIVE, false);
  // Set to a nonzero value so the check below can tell that the failed copy cleared it.
  copy = 5;
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, ObjectCopy(&ctx_, source, &unsensitive, 1, &copy));
  EXPECT_EQ(0u, copy);

  CK_ATTRIBUTE as_data = Ulong(CKA_CLASS, CKO_DATA);
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, ObjectCopy(&ctx_, source, &as_data, 1, &copy));

  // An object with CKA_MODIFIABLE FALSE cannot be copied either, even with no changes asked for.
  CK_OBJECT_HANDLE frozen = Create({Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_MODIFIABLE, false)});
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, ObjectCopy(&ctx_, frozen, nullptr, 0, &copy));

  // An emptied attribute is copied as an empty attribute.
  CK_ATTRIBUTE empty_label = {CKA_LABEL, nullptr, 0};
  ASSERT_EQ(CKR_OK, ObjectSetAttributes(&ctx_, source, &empty_label, 1));
  ASSERT_EQ(CKR_OK, ObjectCopy(&ctx_, source, nullptr, 0, &copy));
  // A length query with a starting value of 99, so the 0 must come from the call. CKR_OK shows the
  // copy still carries the label, as a missing attribute would give CKR_ATTRIBUTE_TYPE_INVALID.
  CK_ATTRIBUTE get = {CKA_LABEL, nullptr, 99};
  EXPECT_EQ(CKR_OK, ObjectGetAttributes(&ctx_, copy, &get, 1));
  EXPECT_EQ(0u, get.ulValueLen);

  // Copying into a token object needs a writable token and a login.
  CK_ATTRIBUTE to_token = Bool(CKA_TOKEN, true);
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, ObjectCopy(&ctx_, source, &to_token, 1, &copy));
  SetState(CKS_RO_USER_FUNCTIONS, false);
  EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED, ObjectCopy(&ctx_, source, &to_token, 1, &copy));
  SetState(CKS_RW_USER_FUNCTIONS, true);
  EXPECT_EQ(CKR_OK, ObjectCopy(&ctx_, source, &to_token, 1, &copy));
  // The two refused copies left nothing in the token list.
  EXPECT_EQ(1u, LListCount(&token_objects_));
}

// Checks that a key made from another key takes over its security attributes. The last argument
// decides what happens when the target lacks them: true fills them in from the source, false
// treats the gap as an error.
TEST_F(ObjectTest, InheritKeySecurity) {
  ObjectRecord *source = ObjectNew();
  ObjectRecord *target = ObjectNew();
  CK_BBOOL t = 1, f = 0;
  SetObjectAttribute(source, CKA_ALWAYS_SENSITIVE, &t, 1);
  SetObjectAttribute(source, CKA_SENSITIVE, &t, 1);
  SetObjectAttribute(source, CKA_NEVER_EXTRACTABLE, &t, 1);
  SetObjectAttribute(source, CKA_EXTRACTABLE, &f, 1);
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, InheritKeySecurity(source, target, false));
  EXPECT_EQ(CKR_OK, InheritKeySecurity(source, target, true));
  // The call with false failed on the empty target above. It passes now because the call before it
  // filled in the attributes.
  EXPECT_EQ(CKR_OK, InheritKeySecurity(source, target, false));
  // Neither 0 nor 1, so the value compared below must have been read from the target.
  CK_BBOOL value = 9;
  ASSERT_TRUE(ObjectGetBool(target, CKA_NEVER_EXTRACTABLE, &value));
  EXPECT_EQ(1, value);
  // Filling in applies only to what is missing. A value that contradicts the source is reported,
  // not overwritten.
  SetObjectAttribute(target, CKA_SENSITIVE, &f, 1);
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, InheritKeySecurity(source, target, true));
  // A source that never was sensitive expects FALSE, whatever it is now.
  SetObjectAttribute(source, CKA_ALWAYS_SENSITIVE, &f, 1);
  // The target claims to have been always sensitive while the source was not, so the call must
  // fail although both are sensitive now.
  SetObjectAttribute(target, CKA_SENSITIVE, &t, 1);
  SetObjectAttribute(target, CKA_ALWAYS_SENSITIVE, &t, 1);
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, InheritKeySecurity(source, target, true));
  // Without a source key there is nothing to inherit, so even a target checked with false is
  // accepted.
  EXPECT_EQ(CKR_OK, InheritKeySecurity(nullptr, target, false));
  ObjectRelease(source);
  ObjectRelease(target);
}

// Changing CKA_TOKEN moves the record between the two lists. The client keeps using the handle it
// has, so the move must not replace the record or register it anew.
TEST_F(ObjectTest, SettingTokenMovesTheObjectAndKeepsItsHandle) {
  SetState(CKS_RW_USER_FUNCTIONS, true);
  CK_OBJECT_HANDLE h = Create({Ulong(CKA_CLASS, CKO_DATA)});
  EXPECT_EQ(1u, LListCount(&session_objects_));
  CK_ATTRIBUTE to_token = Bool(CKA_TOKEN, true);
  EXPECT_EQ(CKR_OK, ObjectSetAttributes(&ctx_, h, &to_token, 1));
  EXPECT_EQ(0u, LListCount(&session_objects_));
  EXPECT_EQ(1u, LListCount(&token_objects_));
  // The record reached through the old handle is the very one now linked in the token list.
  EXPECT_EQ(ObjectFromHandle(h), LListFind(&token_objects_, ObjectFromHandle(h))->item);
  CK_ATTRIBUTE back = Bool(CKA_TOKEN, false);
  EXPECT_EQ(CKR_OK, ObjectSetAttributes(&ctx_, h, &back, 1));
  EXPECT_EQ(1u, LListCount(&session_objects_));
  EXPECT_EQ(0u, LListCount(&token_objects_));
}

// Class and key type choose the template, which in turn decides the attributes and rules of an
// object. A combination without a template gives index -1, shown in the table as id 0.
TEST_F(ObjectTest, TemplateSelection) {
  struct Case {
    CK_OBJECT_CLASS cls;
    CK_KEY_TYPE key_type;
    int id;  // 0: no template
  };
  // For data objects the key type is ignored. The secret-key class refuses a key type such as RSA,
  // but the public-key class with AES still finds a template.
  Case cases[] = {
      {CKO_PUBLIC_KEY, CKK_RSA, 0x23},
      {CKO_PRIVATE_KEY, CKK_RSA, 0x24},
      {CKO_SECRET_KEY, CKK_RSA, 0},
      {CKO_DOMAIN_PARAMETERS, CKK_DSA, 0x32},
      {CKO_PRIVATE_KEY, CKK_X9_42_DH, 0x3F},
      {CKO_PUBLIC_KEY, CKK_AES, 0x55},  // symmetric key types take their secret-key template
      {CKO_SECRET_KEY, CKK_DES3, 0x68},
      {CKO_SECRET_KEY, CKK_DES2, 0},
      {CKO_SECRET_KEY, CKK_BLOWFISH, 0x92},
      {CKO_DATA, CKK_RSA, 0x16},
      {CKO_HW_FEATURE, 0, 0},
      {CKO_MECHANISM, 0, 0},
  };
  for (Case c : cases) {
    // Only a label to tell the rows apart: class 4 with key type 21 prints 4021.
    SCOPED_TRACE(c.cls * 1000 + c.key_type);
    ObjectRecord *o = ObjectNew();
    SetObjectAttribute(o, CKA_CLASS, &c.cls, 8);
    SetObjectAttribute(o, CKA_KEY_TYPE, &c.key_type, 8);
    EXPECT_EQ(c.id == 0 ? -1 : TemplateIndexOfId(c.id), ObjectTemplateIndex(o));
    ObjectRelease(o);
  }
  ObjectRecord *cert = ObjectNew();
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  // A certificate without CKA_CERTIFICATE_TYPE is judged by the attributes it carries. They are
  // added one at a time to the same record, and CKA_OWNER wins even though the public-key hash is
  // still there.
  SetObjectAttribute(cert, CKA_CLASS, &cls, 8);
  EXPECT_EQ(TemplateIndexOfId(0x18), ObjectTemplateIndex(cert));
  SetObjectAttribute(cert, CKA_HASH_OF_ISSUER_PUBLIC_KEY, "h", 1);
  EXPECT_EQ(TemplateIndexOfId(0x19), ObjectTemplateIndex(cert));
  SetObjectAttribute(cert, CKA_OWNER, "o", 1);
  EXPECT_EQ(TemplateIndexOfId(0x1A), ObjectTemplateIndex(cert));
  ObjectRelease(cert);
  EXPECT_EQ(-1, ObjectTemplateIndex(nullptr));
}

}  // namespace

namespace {

// A reader must get either the old label or the new one whole, never bytes of one with the length
// of the other.
TEST_F(ObjectTest, ReadersSeeWholeValuesWhileAnotherThreadSetsThem) {
  CK_OBJECT_HANDLE h = Create({Ulong(CKA_CLASS, CKO_DATA), Bytes(CKA_LABEL, std::string(40, 'a'))});
  // The labels differ in both letter and length, so a mixed result such as 24 letters a, or a run
  // of both letters, matches neither.
  const std::string labels[2] = {std::string(40, 'a'), std::string(24, 'b')};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      CK_ATTRIBUTE entry = {CKA_LABEL, const_cast<char *>(labels[i % 2].data()), labels[i % 2].size()};
      ObjectSetAttributes(&ctx_, h, &entry, 1);
    }
    stop = true;
  });
  int reads = 0;
  // The writer may finish before the first read, so at least ten reads are made in any case.
  while (!stop || reads < 10) {
    char buf[64];
    CK_ATTRIBUTE get = {CKA_LABEL, buf, sizeof(buf)};
    ASSERT_EQ(CKR_OK, ObjectGetAttributes(&ctx_, h, &get, 1));
    std::string seen(buf, get.ulValueLen);
    ASSERT_TRUE(seen == labels[0] || seen == labels[1]) << seen;
    ++reads;
  }
  writer.join();
}

}  // namespace

// An object made in one allocation keeps working when its attributes outgrow
// the block: appended past the spare slots, replaced by longer values,
// removed, swapped with a copy. The sanitizer pass catches a free of block
// memory; the test checks values and that what leaves the block is wiped.
TEST_F(ObjectTest, ObjectMadeInOneBlockOutgrowsIt) {
  // Forty bytes is too long for a spare slot but still fits in the block, which is sized for the
  // attributes given at creation.
  const std::string long_value(40, 'v');
  std::vector<CK_ATTRIBUTE> made = {
      Ulong(CKA_CLASS, CKO_DATA), Bytes(CKA_LABEL, "short"), Bytes(CKA_VALUE, long_value), {CKA_OBJECT_ID, nullptr, 0}};
  // The last argument asks for two spare slots, room for later attributes with short values. The
  // record already has a registered handle, though it is in no list.
  ObjectRecord *o = ObjectNewWith(made.data(), made.size(), 2);
  ASSERT_NE(nullptr, o);
  const CK_OBJECT_HANDLE h = o->handle;
  EXPECT_EQ("short", Value(h, CKA_LABEL));
  EXPECT_EQ(long_value, Value(h, CKA_VALUE));
  EXPECT_EQ("", Value(h, CKA_OBJECT_ID));

  // Two spare slots, then an allocation; a long value never takes a slot.
  std::vector<CK_ATTRIBUTE> more = {Bool(CKA_TOKEN, true), Bool(CKA_PRIVATE, false), Bool(CKA_MODIFIABLE, true),
                                    Bytes(CKA_APPLICATION, std::string(20, 'a'))};
  ASSERT_TRUE(ObjectAppendAttributes(o, more.data(), more.size()));
  // Three short values and one long were appended, so both slots are used up and the rest were
  // allocated separately.
  EXPECT_EQ(0u, o->spare_left);
  EXPECT_TRUE(ObjectIsTrue(o, CKA_TOKEN));
  EXPECT_TRUE(ObjectIsTrue(o, CKA_MODIFIABLE));
  EXPECT_EQ(std::string(20, 'a'), Value(h, CKA_APPLICATION));

  // A removed value of the block is wiped at once.
  AttributeRecord *label = ObjectFindAttribute(o, CKA_LABEL);
  // Points into the object's block. It may still be read after the value is replaced, because the
  // block stays allocated until the object goes.
  auto *label_bytes = static_cast<const char *>(label->value);
  SetObjectAttribute(o, CKA_LABEL, std::string(100, 'L').data(), 100);
  EXPECT_EQ(std::string(5, '\0'), std::string(label_bytes, 5));
  EXPECT_EQ(std::string(100, 'L'), Value(h, CKA_LABEL));

  // A value swapped out of the block is wiped and not freed.
  AttributeRecord *value = ObjectFindAttribute(o, CKA_VALUE);
  auto *value_bytes = static_cast<const char *>(value->value);
  // The attribute takes over this allocation, so the test does not free it. The value it replaces
  // comes back detached, for DetachedValueWipe to dispose of.
  void *copy = malloc(3);
  memcpy(copy, "new", 3);
  DetachedValueWipe(AttributeSwapValue(o, value, copy, 3));
  EXPECT_EQ(std::string(40, '\0'), std::string(value_bytes, 40));
  EXPECT_EQ("new", Value(h, CKA_VALUE));

  // A failed save puts a copy's attributes back: the copy goes first.
  ObjectRecord *before = ObjectDuplicate(o, true);
  ASSERT_NE(nullptr, before);
  SetObjectAttribute(o, CKA_VALUE, "changed", 7);
  // The swap gives o the attributes saved before the change, and before now holds the changed
  // ones.
  ObjectSwapAttributes(o, before);
  EXPECT_EQ("new", Value(h, CKA_VALUE));
  EXPECT_EQ(std::string(100, 'L'), Value(h, CKA_LABEL));
  // After the swap, o's attributes come from the duplicate. The new attribute must still be there
  // once that duplicate is released, which the check of CKA_ID after the release shows.
  EXPECT_TRUE(ObjectAppendAttribute(o, CKA_ID, "i", 1));  // no spare slot lands in the wrong list
  ObjectRelease(before);
  EXPECT_EQ("i", Value(h, CKA_ID));
  ObjectRelease(o);
  EXPECT_EQ(nullptr, ObjectFromHandle(h));
}

// The public mark that logout and load read instead of CKA_PRIVATE follows
// every way the attribute list changes: first value of the type wins, an
// empty or removed value and a missing one leave the object private.
TEST_F(ObjectTest, PublicMarkFollowsPrivateAttribute) {
  // Works out the answer from the attribute list itself and compares it with the mark. A missing
  // or unreadable CKA_PRIVATE counts as private, since ObjectGetBool then returns false.
  auto agrees = [](ObjectRecord *o) {
    CK_BBOOL value = CK_TRUE;
    const bool is_public = ObjectGetBool(o, CKA_PRIVATE, &value) && value == CK_FALSE;
    return ObjectIsPublic(o) == is_public;
  };
  std::vector<CK_ATTRIBUTE> made = {Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_PRIVATE, false)};
  ObjectRecord *o = ObjectNewWith(made.data(), made.size(), 1);
  ASSERT_NE(nullptr, o);
  EXPECT_TRUE(ObjectIsPublic(o));
  // A count of 1 passes the class only, so this object has no CKA_PRIVATE and must not be marked
  // public.
  ObjectRecord *plain = ObjectNewWith(made.data(), 1, 0);
  EXPECT_FALSE(ObjectIsPublic(plain));
  ObjectRecord *copy = ObjectDuplicate(o);
  EXPECT_TRUE(ObjectIsPublic(copy));

  const CK_BBOOL yes = CK_TRUE;
  const CK_BBOOL no = CK_FALSE;
  // The list is now [FALSE, TRUE], and the first entry decides.
  EXPECT_TRUE(ObjectAppendAttribute(o, CKA_PRIVATE, &yes, 1));  // a later entry does not count
  EXPECT_TRUE(ObjectIsPublic(o));
  SetObjectAttribute(o, CKA_PRIVATE, &yes, 1);  // the first goes: [TRUE, TRUE]
  EXPECT_FALSE(ObjectIsPublic(o));
  EXPECT_TRUE(agrees(o));
  // Setting a null value removes one entry, so two calls are needed to clear both.
  SetObjectAttribute(o, CKA_PRIVATE, nullptr, 0);
  SetObjectAttribute(o, CKA_PRIVATE, nullptr, 0);  // none left
  EXPECT_FALSE(ObjectIsPublic(o));
  EXPECT_TRUE(ObjectAppendAttribute(o, CKA_PRIVATE, &no, 1));
  EXPECT_TRUE(ObjectIsPublic(o));
  AttributeRecord *attribute = ObjectFindAttribute(o, CKA_PRIVATE);
  void *value = malloc(1);
  memcpy(value, &yes, 1);
  // Replaces the value in place without touching the list, a separate path that has to update the
  // mark as well.
  DetachedValueWipe(AttributeSwapValue(o, attribute, value, 1));
  EXPECT_FALSE(ObjectIsPublic(o));
  DetachedValueWipe(AttributeSwapValue(o, attribute, nullptr, 0));  // an empty value is not CK_FALSE
  EXPECT_FALSE(ObjectIsPublic(o));
  EXPECT_TRUE(agrees(o));

  // Before the swap, o has an empty CKA_PRIVATE and copy still has FALSE, so the two marks must
  // change places.
  ObjectSwapAttributes(o, copy);  // each record takes the mark of its new attributes
  EXPECT_TRUE(ObjectIsPublic(o));
  EXPECT_FALSE(ObjectIsPublic(copy));
  ObjectRelease(copy);
  EXPECT_TRUE(agrees(o));
  ObjectRelease(plain);
  ObjectRelease(o);
}

// The registry's shards are open-addressed tables: handles added, removed
// and added again (counter values and aligned addresses alike) are found
// exactly while registered, through growth and removed entries, and the
// values that mark free and removed entries are never taken for handles.
class HandleRegistryTable : public ::testing::TestWithParam<bool> {};

// Runs adds, removals and repeated adds over 6000 handles and compares each lookup with a result
// worked out from the index.
TEST_P(HandleRegistryTable, FindsExactlyTheRegisteredHandles) {
  HandleRegistry registry(GetParam());
  std::vector<uint64_t> handles;
  for (uint64_t i = 1; i <= 3000; i++) handles.push_back(i);
  // Multiples of 64 share their low bits, which would crowd a table that used those bits alone to
  // choose a place.
  for (uint64_t i = 1; i <= 3000; i++) handles.push_back(0x7f0000000000ull + i * 64);  // session-like addresses
  // The record differs from the handle in one bit. Handles added again below are given no record
  // and stand for themselves, so a lookup shows which of the two entries it found.
  for (uint64_t h : handles) ASSERT_TRUE(registry.Add(h, reinterpret_cast<void *>(h ^ 1)));
  EXPECT_EQ(handles.size(), registry.Size());
  for (size_t i = 0; i < handles.size(); i += 2) EXPECT_TRUE(registry.Remove(handles[i]));
  for (size_t i = 0; i < handles.size(); i += 4) EXPECT_FALSE(registry.Remove(handles[i])) << "removed twice";
  // Covers indices 1 and 2. Index 2 went with the even ones, so only index 1 is newly removed and
  // the repeated removal must do no harm.
  registry.RemoveAll(handles.data() + 1, 2);  // one of them removed already
  for (size_t i = 0; i < handles.size(); i += 6) ASSERT_TRUE(registry.Add(handles[i]));
  size_t live = 0;
  for (size_t i = 0; i < handles.size(); i++) {
    // Odd indices except 1 were never removed, which is 2999, and the multiples of 6 were added
    // again, which is 1000, so 3999 handles should be live.
    const bool expected = (i % 2 == 1 && i != 1) || i % 6 == 0;
    void *seen = nullptr;
    EXPECT_EQ(expected, registry.IfLive(handles[i], [&](void *record) { seen = record; })) << i;
    if (expected) {
      live++;
      EXPECT_EQ(i % 6 == 0 ? reinterpret_cast<void *>(handles[i]) : reinterpret_cast<void *>(handles[i] ^ 1), seen);
    }
  }
  EXPECT_EQ(live, registry.Size());
  // The two reserved values, then two that only border the registered ranges: 3001 follows the
  // last counter value, and the address is the one for i = 0, where the loop began at 1.
  for (uint64_t junk : {uint64_t{0}, ~uint64_t{0}, uint64_t{3001}, uint64_t{0x7f0000000000ull}}) {
    EXPECT_FALSE(registry.Contains(junk)) << junk;
    EXPECT_FALSE(registry.Remove(junk)) << junk;
  }
  EXPECT_FALSE(registry.Add(0));
  EXPECT_FALSE(registry.Add(~uint64_t{0}));
  EXPECT_EQ(live, registry.Size());
}

// A change of a shard waits for a lookup in progress there, and a lookup
// begun during a change sees the table as the change leaves it, with both
// kinds of reader counting.
TEST_P(HandleRegistryTable, ChangesWaitForLookupsInProgress) {
  HandleRegistry registry(GetParam());
  ASSERT_TRUE(registry.Add(7));
  std::atomic<bool> inside{false}, removed{false}, release{false};
  std::thread reader([&] {
    EXPECT_TRUE(registry.IfLive(7, [&](void *) {
      inside = true;
      while (!release) std::this_thread::yield();
      // Checked inside the callback, at the last moment the lookup still protects the entry.
      EXPECT_FALSE(removed) << "removed under a lookup";
    }));
  });
  while (!inside) std::this_thread::yield();
  std::thread writer([&] {
    EXPECT_TRUE(registry.Remove(7));
    removed = true;
  });
  // Gives the writer time to finish if it wrongly did not wait. Only after this check is the
  // reader released, which lets the removal go through.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(removed);
  release = true;
  reader.join();
  writer.join();
  EXPECT_FALSE(registry.Contains(7));
}

// Both tests above run with each way of counting readers; true selects the one named
// SpreadReaders.
INSTANTIATE_TEST_SUITE_P(LockKinds, HandleRegistryTable, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "SpreadReaders" : "SharedMutex";
                         });

// A block registers a run of handles in one step: each is found until it is
// removed alone or the block goes, a handle moved out of the block outlives
// it, a block's handle is never registered alone as well, and a registry
// holding as many blocks as it can refuses one more.
TEST(HandleRegistryBlocks, FoundUntilRemovedAloneOrWithTheBlock) {
  HandleRegistry registry(true);
  constexpr uint64_t kFirst = 1000, kCount = 100;
  // A successful AddBlock takes over this array, so the test does not delete it. After a refusal
  // the array stays with the caller, as the loop at the end shows.
  auto *records = new void *[kCount];
  // The record is the handle times 16, so handle 1007 must lead to 16112, which ties each position
  // in the array to its handle.
  for (uint64_t i = 0; i < kCount; i++) records[i] = reinterpret_cast<void *>((kFirst + i) * 16);
  ASSERT_TRUE(registry.Add(5));
  ASSERT_TRUE(registry.AddBlock(kFirst, records, kCount));
  EXPECT_EQ(registry.Size(), kCount + 1);
  void *seen = nullptr;
  EXPECT_TRUE(registry.IfLive(kFirst + 7, [&](void *record) { seen = record; }));
  EXPECT_EQ(seen, reinterpret_cast<void *>((kFirst + 7) * 16));
  // The block covers 1000 to 1099; the numbers on either side must not be found.
  EXPECT_FALSE(registry.Contains(kFirst - 1));
  EXPECT_FALSE(registry.Contains(kFirst + kCount));

  EXPECT_TRUE(registry.Remove(kFirst + 50));
  EXPECT_FALSE(registry.Remove(kFirst + 50)) << "removed twice";
  EXPECT_FALSE(registry.Contains(kFirst + 50));
  EXPECT_FALSE(registry.Add(kFirst + 50)) << "a block's handle is not registered alone";
  int moved = 0;
  // The callback runs only for a handle that really moves, so the two refused calls below must
  // leave the count at 2.
  EXPECT_TRUE(registry.MoveOutOfBlock(kFirst + 70, [&](void *) { moved++; }));
  EXPECT_TRUE(registry.MoveOutOfBlock(kFirst + 71, [&](void *) { moved++; }));
  EXPECT_FALSE(registry.MoveOutOfBlock(kFirst + 50, [&](void *) { moved++; })) << "forgotten already";
  EXPECT_FALSE(registry.MoveOutOfBlock(5, [&](void *) { moved++; })) << "in no block";
  EXPECT_EQ(moved, 2);
  EXPECT_TRUE(registry.IfLive(kFirst + 71, [&](void *record) { seen = record; }))
      << "moved, found while the block lives";
  EXPECT_EQ(seen, reinterpret_cast<void *>((kFirst + 71) * 16));
  EXPECT_TRUE(registry.Remove(kFirst + 71)) << "a moved handle is removed from its own entry";
  EXPECT_FALSE(registry.Contains(kFirst + 71));
  // From 101 handles, 1050 and 1071 were removed, which leaves 99. Moving 1070 did not change the
  // count.
  EXPECT_EQ(registry.Size(), kCount - 1);

  registry.RemoveBlock(kFirst);
  EXPECT_FALSE(registry.Contains(kFirst));
  EXPECT_FALSE(registry.Contains(kFirst + 7));
  EXPECT_TRUE(registry.IfLive(kFirst + 70, [&](void *record) { seen = record; }));
  EXPECT_EQ(seen, reinterpret_cast<void *>((kFirst + 70) * 16));
  EXPECT_TRUE(registry.Contains(5));
  // The lone handle 5 and the moved handle 1070 are what remains.
  EXPECT_EQ(registry.Size(), 2u);
  registry.RemoveBlock(kFirst);  // gone already: nothing happens

  std::vector<uint64_t> firsts;
  // Adds blocks of one handle until the registry refuses. The starts are 1048576 apart, so no
  // refusal can come from overlapping ranges, and the loop relies on the registry having a limit.
  for (uint64_t first = 1 << 20;; first += 1 << 20) {
    auto *more = new void *[1] { &firsts };
    if (!registry.AddBlock(first, more, 1)) {
      delete[] more;
      break;
    }
    firsts.push_back(first);
  }
  EXPECT_GE(firsts.size(), 2u) << "room for the blocks of both slots";
  for (uint64_t first : firsts) registry.RemoveBlock(first);
  // Removing the extra blocks must leave the two separate handles as they were.
  EXPECT_EQ(registry.Size(), 2u);
}

// The objects of a load get their handles in one block. Dropping their list
// forgets every handle at once (one registered alone too); the values of the
// records nobody holds are wiped there and then while their memory waits for
// ObjectsReleaseKept, and a held record stays intact until it is given back.
TEST_F(ObjectTest, DroppedLoadIsWipedAtOnceAndFreedLater) {
  LListRoot list;
  ObjectListInit(&list);
  std::vector<ObjectRecord *> loaded;
  {
    // The arena ends with this scope while the records go on being used, so they must keep their
    // memory alive themselves.
    ObjectArena arena(true);
    for (int i = 0; i < 200; i++) {  // several chunks
      // The lengths run from 32 to 51, so neighbouring records differ in size; record 7 has 32 + 7
      // = 39 bytes.
      std::vector<CK_ATTRIBUTE> made = {Ulong(CKA_CLASS, CKO_DATA), Bytes(CKA_VALUE, std::string(32 + i % 20, 'v'))};
      loaded.push_back(ObjectNewWith(made.data(), made.size(), 1, &arena));
      ASSERT_NE(nullptr, loaded.back());
    }
  }
  ObjectBlock block;
  // Gives the records consecutive handles in list order, so record i can later be checked as
  // block.first + i.
  ASSERT_TRUE(ObjectsRegister(loaded.data(), loaded.size(), &block));
  EXPECT_EQ(block.count, loaded.size());
  ObjectArena nodes;
  ASSERT_TRUE(ObjectsAppend(&list, loaded.data(), loaded.size(), &nodes));
  std::vector<CK_ATTRIBUTE> made = {Ulong(CKA_CLASS, CKO_DATA), Bytes(CKA_VALUE, "alone")};
  // Registered by itself, outside the block, so the drop must also find handles that the block
  // does not cover.
  ObjectRecord *alone = ObjectNewWith(made.data(), made.size(), 0);
  ASSERT_EQ(0, LListAppend(&list, alone));
  const CK_OBJECT_HANDLE alone_handle = alone->handle;
  for (ObjectRecord *object : loaded) ASSERT_TRUE(ObjectHandles().Contains(object->handle));
  // Takes a reference of its own on one record, which the drop has to respect.
  ObjectRecord *held = ObjectAcquire(loaded[7]->handle);
  ASSERT_EQ(held, loaded[7]);

  LListNode *kept = nullptr;
  ObjectsDropAll(&list, block, nullptr, nullptr, &kept);
  EXPECT_EQ(0u, LListCount(&list));
  EXPECT_FALSE(ObjectHandles().Contains(alone_handle));
  size_t kept_count = 0;
  for (LListNode *node = kept; node != nullptr; node = node->next) kept_count++;
  // The 199 block records that nobody holds wait in this chain. Record 7 is not there because it
  // is still in use, and neither is the one made alone.
  EXPECT_EQ(loaded.size() - 1, kept_count);
  for (size_t i = 0; i < loaded.size(); i++) {
    EXPECT_FALSE(ObjectHandles().Contains(block.first + i)) << i;
    // Reading the records after the drop is allowed because their memory is kept until
    // ObjectsReleaseKept. Their handles no longer lead to them, so the old pointers are used.
    AttributeRecord *value = ObjectFindAttribute(loaded[i], CKA_VALUE);
    ASSERT_NE(nullptr, value);
    const std::string bytes(static_cast<const char *>(value->value), value->length);
    // The wiped values keep their length but hold zeros, while the held record still has its 39
    // letters.
    EXPECT_EQ(i == 7 ? std::string(39, 'v') : std::string(value->length, '\0'), bytes) << i;
  }
  // Must come before any further use of the list or chain is over: the held record is in neither,
  // so only this call gives it back.
  ObjectPut(held);  // the last reference: it goes now
  ObjectsReleaseKept(kept);
  LListFinal(&list);
}

// Objects carved from an arena outlive it and go in any order: each keeps its
// values until it goes, and the chunks go with their last object (the
// sanitizer pass reports a leak or a touch of freed memory otherwise).
TEST_F(ObjectTest, ArenaObjectsGoInAnyOrder) {
  std::vector<ObjectRecord *> objects;
  {
    ObjectArena arena;
    for (int i = 0; i < 400; i++) {  // several chunks
      // Length and letter both depend on the index, so a value overwritten by a neighbour in the
      // same chunk would show.
      std::string value(40 + i % 50, static_cast<char>('a' + i % 26));
      std::vector<CK_ATTRIBUTE> made = {Ulong(CKA_CLASS, CKO_DATA), Bytes(CKA_VALUE, value)};
      objects.push_back(ObjectNewWith(made.data(), made.size(), 1, &arena));
      ASSERT_NE(nullptr, objects.back());
    }
  }
  // Releases every third object first, leaving gaps inside chunks that the remaining objects still
  // need.
  for (size_t i = 0; i < objects.size(); i += 3) ObjectRelease(objects[i]);
  for (size_t i = 0; i < objects.size(); i++) {
    if (i % 3 == 0) continue;
    EXPECT_EQ(std::string(40 + i % 50, static_cast<char>('a' + i % 26)), Value(objects[i]->handle, CKA_VALUE)) << i;
    EXPECT_TRUE(ObjectAppendAttribute(objects[i], CKA_LABEL, "l", 1));        // the spare slot
    EXPECT_TRUE(ObjectAppendAttribute(objects[i], CKA_APPLICATION, "a", 1));  // an allocation of its own
  }
  // Goes backwards, opposite to the order of creation. The index is unsigned, so it is compared
  // before being decreased, which visits 399 down to 0 without wrapping.
  for (size_t i = objects.size(); i-- > 0;) {
    if (i % 3 != 0) ObjectRelease(objects[i]);
  }
}
