/* A PKCS#11 module for measuring the benchmark loop itself: every session
 * open, session close and random call does a fixed amount of work on data of
 * the calling thread only, and nothing is shared between threads. Run a
 * benchmark that drives a module from several threads against it: whatever
 * the 4-thread rate falls short of four times the 1-thread rate comes from
 * the benchmark's own loop and the processor, not from a module.
 *
 *   FIXED_COST_NS=150 p11bench --module build/bench/libfixed_cost_token.so \
 *       --slot 0 --so-pin ... --user-pin ... --threads 1,4 --only open_close_session
 *
 * FIXED_COST_NS (default 150) is the time one call takes on one thread; the
 * work per call is calibrated once at C_Initialize and is then a fixed count
 * of steps. FIXED_COST_ATOMICS (default 0) adds that many locked increments
 * of a counter of the calling thread's own per call, as a module that counts
 * references would do. Login, logout and the token and library queries
 * answer CKR_OK; every other function answers CKR_FUNCTION_NOT_SUPPORTED. */
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pkcs11/pkcs11.h"

#define EXPORT __attribute__((visibility("default")))

static unsigned long steps_per_call = 100;
static unsigned long atomics_per_call;

/* One thread's state, on cache lines of its own. */
struct thread_state {
  _Alignas(128) uint64_t x;
  atomic_ulong counter;
  CK_SESSION_HANDLE next_handle;
};
static _Thread_local struct thread_state self = {88172645463325252ULL, 0, 1};

static uint64_t work(unsigned long steps) {
  uint64_t x = self.x;
  for (unsigned long i = 0; i < steps; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  self.x = x;
  for (unsigned long i = 0; i < atomics_per_call; i++) atomic_fetch_add(&self.counter, 1);
  return x;
}

static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Finds the number of steps that take FIXED_COST_NS on this thread. */
static void calibrate(void) {
  const char *ns_text = getenv("FIXED_COST_NS");
  const char *atomics_text = getenv("FIXED_COST_ATOMICS");
  double ns = ns_text != NULL ? strtod(ns_text, NULL) : 150.0;
  atomics_per_call = atomics_text != NULL ? strtoul(atomics_text, NULL, 10) : 0;
  const unsigned long probe = 10000000;
  double best = 1e9;
  for (int round = 0; round < 5; round++) {
    double t0 = seconds_now();
    work(probe);
    double t = seconds_now() - t0;
    if (t < best) best = t;
  }
  double per_step_ns = best * 1e9 / (double)probe;
  steps_per_call = ns > 0 && per_step_ns > 0 ? (unsigned long)(ns / per_step_ns) : 0;
}

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  (void)pInitArgs;
  calibrate();
  return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  (void)pReserved;
  return CKR_OK;
}

static void pad(CK_UTF8CHAR *field, size_t size, const char *text) {
  memset(field, ' ', size);
  memcpy(field, text, strlen(text) < size ? strlen(text) : size);
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  if (pInfo == NULL) return CKR_ARGUMENTS_BAD;
  memset(pInfo, 0, sizeof(*pInfo));
  pInfo->cryptokiVersion.major = 2;
  pInfo->cryptokiVersion.minor = 20;
  pad(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), "bench");
  pad(pInfo->libraryDescription, sizeof(pInfo->libraryDescription), "fixed cost token");
  return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  (void)tokenPresent;
  if (pulCount == NULL) return CKR_ARGUMENTS_BAD;
  if (pSlotList != NULL) {
    if (*pulCount < 1) {
      *pulCount = 1;
      return CKR_BUFFER_TOO_SMALL;
    }
    pSlotList[0] = 0;
  }
  *pulCount = 1;
  return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (slotID != 0) return CKR_SLOT_ID_INVALID;
  if (pInfo == NULL) return CKR_ARGUMENTS_BAD;
  memset(pInfo, 0, sizeof(*pInfo));
  pad(pInfo->label, sizeof(pInfo->label), "bench");
  pad(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), "bench");
  pad(pInfo->model, sizeof(pInfo->model), "fixed cost");
  pad(pInfo->serialNumber, sizeof(pInfo->serialNumber), "1");
  pInfo->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  return CKR_OK;
}

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  (void)flags;
  (void)pApplication;
  (void)Notify;
  if (slotID != 0) return CKR_SLOT_ID_INVALID;
  if (phSession == NULL) return CKR_ARGUMENTS_BAD;
  work(steps_per_call / 2);
  *phSession = self.next_handle++;
  return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  if (hSession == CK_INVALID_HANDLE) return CKR_SESSION_HANDLE_INVALID;
  work(steps_per_call - steps_per_call / 2);
  return CKR_OK;
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  if (hSession == CK_INVALID_HANDLE) return CKR_SESSION_HANDLE_INVALID;
  if (RandomData == NULL && ulRandomLen != 0) return CKR_ARGUMENTS_BAD;
  uint64_t x = work(steps_per_call);
  for (CK_ULONG i = 0; i < ulRandomLen; i++) RandomData[i] = (CK_BYTE)(x >> (8 * (i % 8)));
  return CKR_OK;
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  (void)hSession;
  (void)userType;
  (void)pPin;
  (void)ulPinLen;
  return CKR_OK;
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  (void)hSession;
  return CKR_OK;
}

/* Every function not defined above answers CKR_FUNCTION_NOT_SUPPORTED. */
#define UNSUPPORTED(name, args) \
  static CK_RV unsupported_##name args { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_PKCS11_FUNCTIONS(UNSUPPORTED)
#undef UNSUPPORTED

#define UNSUPPORTED_ENTRY(name, args) unsupported_##name,
static CK_FUNCTION_LIST functions = {{2, 20}, CK_PKCS11_FUNCTIONS(UNSUPPORTED_ENTRY)};
#undef UNSUPPORTED_ENTRY

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == NULL) return CKR_ARGUMENTS_BAD;
  functions.C_GetFunctionList = C_GetFunctionList;
  functions.C_Initialize = C_Initialize;
  functions.C_Finalize = C_Finalize;
  functions.C_GetInfo = C_GetInfo;
  functions.C_GetSlotList = C_GetSlotList;
  functions.C_GetTokenInfo = C_GetTokenInfo;
  functions.C_OpenSession = C_OpenSession;
  functions.C_CloseSession = C_CloseSession;
  functions.C_GenerateRandom = C_GenerateRandom;
  functions.C_Login = C_Login;
  functions.C_Logout = C_Logout;
  *ppFunctionList = &functions;
  return CKR_OK;
}
