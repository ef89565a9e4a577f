// SlotRecord and the process-wide token state: the two slots (0 plain,
// 1 FIPS), the library information, the slot count, the initialised mark and
// the read/write limit switch.
//
// Locks: each slot's mutex is the outer lock of everything that changes its
// login state or keystore; list locks (LList) are taken inside it, never the
// other way round. The login marks and the slot state are changed under the
// mutex but are atomics, so the calls that only look at them (every object
// call does) need not take it. The mutex is initialised once and never
// destroyed: a thread may still be waiting on it when C_Finalize runs.
//
// Sessions are kept in parts (SessionShard), each with its own mutex, list
// and counts; a thread opens its sessions in its own part. Read-only
// sessions open and close under their part's mutex alone, so threads opening
// and closing sessions at once do not wait for each other. SlotLock takes
// the slot mutex and then every part's mutex: under it the session counts
// are exact and no session opens or closes.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "objects/llist.h"
#include "pkcs11/pkcs11.h"
#include "pylzyns.h"

struct MechanismEntry;

constexpr CK_SLOT_ID kSlotCount = 2;
constexpr CK_SLOT_ID kPlainSlot = 0;
constexpr CK_SLOT_ID kFipsSlot = 1;

// CK_STATE values of the slot-wide login state; kStateFinalized after C_Finalize.
constexpr int32_t kStateFinalized = -1;

constexpr size_t kSessionShards = 16;

struct SessionRecord;

// One part of a slot's sessions, on a pair of cache lines of its own (the
// processor fetches lines in aligned pairs).
struct alignas(128) SessionShard {
  pthread_mutex_t mutex;
  SessionRecord *sessions;             // the open sessions of this part, linked through their prev and next
  std::atomic<int32_t> open;           // sessions open in this part (changed under the mutex)
  std::atomic<int32_t> records;        // session records of this part not yet released, closed ones included
  std::atomic<SessionRecord *> freed;  // records released since the last look, newest first
  SessionRecord *reuseFirst;           // released records in the order of release (under the mutex)
  SessionRecord *reuseLast;
  uint32_t reuseCount;
};

struct SlotRecord {
  CK_SLOT_INFO slotInfo;
  CK_TOKEN_INFO tokenInfo;     // stored; C_GetTokenInfo derives counts and flags
  FacadeContext *ctx;          // null when the slot could not be set up
  FacadeContext *keystoreCtx;  // PIN hashing and keystore cryptography; may be null
  CK_MECHANISM_TYPE *mechanismTypes;
  const MechanismEntry *mechanismTable;
  uint32_t mechanismCount;
  LListRoot tokenObjects;    // ObjectRecord items, only while a role is logged in
  LListRoot sessionObjects;  // ObjectRecord items of every session, each with its owner
  std::atomic<int32_t> userLoggedIn;
  uint8_t userPinHash[32];  // while the user is logged in
  uint32_t userFailCount;
  std::atomic<int32_t> soLoggedIn;
  uint8_t soPinHash[32];         // while the security officer is logged in
  uint8_t wrappedMasterKey[48];  // master key wrapped under the logged-in role's key
  uint8_t masterKey[32];         // only inside one keystore operation, wiped after it
  uint32_t soFailCount;
  const char *keystoreDir;
  int keystoreFd;  // -1 when closed
  uint8_t guid[16];
  std::atomic<int32_t> state;  // CK_STATE of the slot, or kStateFinalized
  pthread_mutex_t mutex;
  bool mutexReady;  // the mutex is initialised (once per process)
  bool listsReady;  // the lists' locks are initialised (once per process)
  SessionShard sessionShards[kSessionShards];
  int32_t rwSessionCount;  // under SlotLock
  int32_t userPinInitialized;
  int32_t tokenInitialized;
  uint64_t formatVersion;
  CK_SLOT_ID id;  // 0 or 1, set when the slot is brought up
};

struct TokenState {
  CK_INFO info;
  CK_ULONG slotCount;  // 2 when loaded; C_Initialize sets 1 or 2
  std::atomic<int32_t> initialized;
  int32_t rwUnlimited;  // 0: at most one read/write session per slot
  SlotRecord slots[kSlotCount];
};

// Token returns the one process-wide token state.
TokenState &Token();

// SlotRunning: the library is initialised and the slot not finalised, so the
// slot's state may be used.
inline bool SlotRunning(const SlotRecord &slot) { return slot.state != kStateFinalized && Token().initialized; }

// SlotById returns the slot for an ID below the slot count, else null.
SlotRecord *SlotById(CK_SLOT_ID id);

// SlotForgetLogin logs both roles out of the slot record: the marks are
// cleared, the PIN hashes and the wrapped master key wiped.
void SlotForgetLogin(SlotRecord &slot);

// ThreadIndex numbers the calling thread (0, 1, 2, ... in the order threads
// first ask), so per-thread parts of shared state can be picked in turn.
uint32_t ThreadIndex();

// SlotSessionCount: the slot's open sessions; exact under SlotLock.
int32_t SlotSessionCount(const SlotRecord &slot);

// MutexHold holds one pthread mutex for its scope.
class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~MutexHold() { pthread_mutex_unlock(&mutex_); }
  MutexHold(const MutexHold &) = delete;
  MutexHold &operator=(const MutexHold &) = delete;

 private:
  pthread_mutex_t &mutex_;
};

// SlotLock holds a slot's mutex and all its session parts for its scope.
class SlotLock {
 public:
  explicit SlotLock(SlotRecord &slot) : slot_(slot) {
    pthread_mutex_lock(&slot_.mutex);
    for (SessionShard &shard : slot_.sessionShards) pthread_mutex_lock(&shard.mutex);
  }
  ~SlotLock() {
    for (size_t i = kSessionShards; i-- > 0;) pthread_mutex_unlock(&slot_.sessionShards[i].mutex);
    pthread_mutex_unlock(&slot_.mutex);
  }
  SlotLock(const SlotLock &) = delete;
  SlotLock &operator=(const SlotLock &) = delete;

 private:
  SlotRecord &slot_;
};
