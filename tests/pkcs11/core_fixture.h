// A slot with a real facade context and a keystore folder of its own, for the
// unit tests of the token core.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scratch_dir.h"
#include "secure.h"
#include "token/keystore.h"
#include "token/slot.h"

// Prepares slot 0 of the global token by hand, so that core functions can run without
// C_Initialize. SetUp clears the record, gives it one context for both its roles and removes files
// left by an earlier test. TearDown closes the keystore before it cleans up that context. The
// folder is made once and shared by all tests in the process, while the slot's state lasts for one
// test.
class CoreTest : public ::testing::Test {
 protected:
  static const std::string &Folder() {
    static std::string folder = [] {
      static ScratchDir dir;
      setenv("ZYN_PKCS11_ROOT", dir.path().c_str(), 1);
      return dir.path();
    }();
    return folder;
  }

  void SetUp() override {
    // The first call sets ZYN_PKCS11_ROOT, so it comes before the library is started.
    Folder();
    StatusRecord status;
    ctx_ = ZYN_Init(&status, ZYN_LIB_DIR);
    ZYN_SetValue(ctx_, &status, ZYN_FIPS_APPROVED_MODE, "off");
    int attached = ZYN_Attach(ctx_, &status);
    if (attached != 0 && attached != 1) GTEST_SKIP() << "no crypto module attaches: " << status.description;
    memset(static_cast<void *>(&slot()), 0, sizeof(SlotRecord));
    Token().initialized = 1;  // slot 0 is set up by hand as C_Initialize would
    slot().id = 0;
    slot().keystoreFd = -1;
    slot().ctx = slot().keystoreCtx = ctx_;
    pthread_mutex_init(&slot().mutex, nullptr);
    LListInit(&slot().tokenObjects, LListCompareIdentity, nullptr);
    // Labels are filled up with blanks to 32 bytes and have no terminator.
    memset(slot().tokenInfo.label, ' ', 32);
    memcpy(slot().tokenInfo.label, "unit", 4);
    unlink(Path(".kst").c_str());
    unlink(Path(".aud").c_str());
  }

  void TearDown() override {
    KeystoreClose(slot());
    Token().initialized = 0;
    StatusRecord status;
    if (ctx_ != nullptr) ZYN_Cleanup(ctx_, &status);
  }

  static SlotRecord &slot() { return Token().slots[0]; }
  static std::string Path(const char *suffix) { return Folder() + "/Slot0" + suffix; }

  FacadeContext *ctx_ = nullptr;
};
