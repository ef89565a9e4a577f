// C_Initialize when no crypto context can be made: the facade allocates its
// context with nothrow new, which this binary fails on demand. A slot without
// a context must not be listed, nor open sessions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <new>

#include "pkcs11/pkcs11.h"
#include "scratch_dir.h"

namespace {
bool g_fail_nothrow_new = false;
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  if (g_fail_nothrow_new) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

TEST(NoContextTest, SlotsWithoutContextAreAbsent) {
  ScratchDir dir;
  setenv("ZYN_PKCS11_ROOT", dir.path().c_str(), 1);
  CK_FUNCTION_LIST_PTR f = nullptr;
  ASSERT_EQ(CKR_OK, C_GetFunctionList(&f));
  g_fail_nothrow_new = true;
  CK_RV rv = f->C_Initialize(nullptr);
  g_fail_nothrow_new = false;
  ASSERT_EQ(CKR_OK, rv);
  CK_ULONG count = 99;
  EXPECT_EQ(CKR_OK, f->C_GetSlotList(CK_FALSE, nullptr, &count));
  EXPECT_EQ(0u, count);
  for (CK_SLOT_ID id : {0, 1}) {
    CK_SLOT_INFO info;
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f->C_GetSlotInfo(id, &info)) << id;
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f->C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &session)) << id;
  }
  EXPECT_EQ(CKR_OK, f->C_Finalize(nullptr));
}

}  // namespace
