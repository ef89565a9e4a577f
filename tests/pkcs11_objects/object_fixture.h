// A session's and a slot's object lists with the context the object functions
// take, for the object-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "objects/attribute_rules.h"
#include "objects/management.h"
#include "objects/records.h"
#include "objects/templates.h"

// Gives each test two empty object lists and a context pointing at them, starting in a public
// read-write session. Tests change the login with SetState, build templates with the attribute
// helpers and pass them to Create. The helpers return entries that point into the fixture, so a
// template stays valid until the test ends. TearDown destroys both lists with their remaining
// objects.
class TokenFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TemplatesPrepare());
    ObjectListInit(&session_objects_);
    ObjectListInit(&token_objects_);
    ctx_.session_objects = &session_objects_;
    ctx_.token_objects = &token_objects_;
    SetState(CKS_RW_PUBLIC_SESSION, true);
  }
  void TearDown() override {
    LListDestroy(&session_objects_);
    LListDestroy(&token_objects_);
  }

  // Logs nobody in (public states), the user (1 or 3) or the SO (4).
  void SetState(CK_STATE state, bool rw) {
    ctx_.slot_state = static_cast<int32_t>(state);
    ctx_.rw_session = rw;
    ctx_.user_logged_in = state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
    ctx_.so_logged_in = state == CKS_RW_SO_FUNCTIONS;
  }

  // Builds one attribute entry; the values live in the fixture.
  CK_ATTRIBUTE Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    // The deque matters: appending to it leaves earlier elements in place, while a growing vector
    // would move them and leave dangling pointers in entries already returned.
    auto &slot = ulongs_.emplace_back(value);
    return {type, &slot, sizeof(CK_ULONG)};
  }
  CK_ATTRIBUTE Bool(CK_ATTRIBUTE_TYPE type, bool value) { return {type, value ? &kTrue : &kFalse, 1}; }
  CK_ATTRIBUTE Bytes(CK_ATTRIBUTE_TYPE type, const std::string &value) {
    auto &slot = strings_.emplace_back(value);
    return {type, slot.data(), slot.size()};
  }

  CK_OBJECT_HANDLE Create(std::vector<CK_ATTRIBUTE> templ) {
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(CKR_OK, ObjectCreate(&ctx_, templ.data(), templ.size(), &handle));
    return handle;
  }

  // Reads the record directly, without the login and sensitivity checks of ObjectGetAttributes, so
  // a test can see what is really stored.
  std::string Value(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
    AttributeRecord *a = ObjectFindAttribute(ObjectFromHandle(handle), type);
    if (a == nullptr) return "<absent>";
    if (a->length == 0) return "";
    return std::string(static_cast<const char *>(a->value), a->length);
  }

  static inline CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
  LListRoot session_objects_{};
  LListRoot token_objects_{};
  ObjectContext ctx_{};
  std::deque<CK_ULONG> ulongs_;
  std::deque<std::string> strings_;
};
