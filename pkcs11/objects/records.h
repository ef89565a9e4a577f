// Object and attribute records of the token and the context the object
// functions run in.
//
// An ObjectRecord holds an LList of AttributeRecords (insertion order, first
// of a type wins). Its handle, drawn once by NextObjectHandle, is registered
// in ObjectHandles() while it lives; ObjectFromHandle accepts nothing else.
// Every attribute value is wiped before it is freed.
//
// Memory: an object made with its attributes (ObjectNewWith: a keystore load)
// is one allocation: the record, a slot (list node and attribute record) per
// attribute plus spare slots for short values added later, and the values.
// Attributes added beyond the spare slots, and values replaced by longer
// ones, get allocations of their own; the flags of each attribute record say
// which of its parts lie in an object's block.
//
// Lifetime: a record counts its users. The list it lives in holds one
// reference, and calls that look a handle up and may change objects hold
// another (ObjectHold) until they return. Destroying an object forgets its
// handle and unlinks it at once; the record is freed when the last reference
// goes, so a call that holds it finishes on intact memory while new lookups
// answer "invalid".
//
// Calls that only read (ObjectReading) take no reference and no lock: they
// count themselves in as readers (objects/readers.h), which writes nothing
// other threads read. A record whose last reference goes while readers are
// about waits in a list of retired records until each of them has left, and
// a writer of an object's attributes waits, once it holds the attribute
// list, until the readers that found the object unmarked have left.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "objects/llist.h"
#include "pkcs11/pkcs11.h"

struct AttributeRecord {
  CK_ATTRIBUTE_TYPE type;  // first field: the attribute list compares on it
  void *value;             // owned copy, exactly length bytes; null when length is 0
  CK_ULONG length;
  uint32_t in_block;  // kRecordInBlock, kValueInBlock: parts that are not allocations of their own
};
constexpr uint32_t kRecordInBlock = 1;
constexpr uint32_t kValueInBlock = 2;

struct AttributeSlot;
struct ArenaChunk;

// The fields every call writes (the count and the attribute list's lock)
// share the record's first cache line; what calls only read follows.
struct ObjectRecord {
  uint32_t refs;            // users: its list and the calls holding it (atomic)
  uint32_t forgotten;       // the handle was unregistered (atomic)
  CK_OBJECT_HANDLE handle;  // registered while the record lives, never reused
  LListRoot attributes;
  uint64_t owner;        // a session object: the session that made it; else 0
  AttributeSlot *spare;  // unused slots of the block, taken under the list's write lock
  uint32_t spare_left;
  uint32_t values_outside;  // some attribute has a part outside the block (set under the list's write lock)
  uint32_t values_size;     // the values area of the block, wiped when the object goes
  uint32_t block_size;
  // CKA_PRIVATE is present and CK_FALSE (atomic): kept up to date by every
  // change of the attribute list, so telling public objects apart reads no
  // attribute.
  uint32_t is_public;
  // The handle left the block it was registered in for an entry of its own
  // (atomic; ObjectKeepHandle).
  uint32_t own_entry;
  // Writers holding the attribute list (atomic): readers without a lock
  // (ObjectReading) that find it nonzero lock the list instead.
  uint32_t writers;
  uint8_t *values;
  void *allocation;            // what malloc gave for the block, when it has an allocation of its own
  ArenaChunk *chunk;           // else the arena chunk it was carved from
  ObjectRecord *retired_next;  // in a batch of retired records
};

// ObjectContext: what the object functions need to know about the calling
// session and its slot. The token shell fills one per call (under whatever
// locks it holds; the functions take only list locks).
struct ObjectContext {
  LListRoot *session_objects;  // the slot's session objects, of every session
  LListRoot *token_objects;    // the slot's token-object list
  bool rw_session;             // the session was opened with CKF_RW_SESSION
  int32_t slot_state;          // the slot-wide CK_STATE (0..4), -1 after finalisation
  bool user_logged_in;
  bool so_logged_in;
  uint64_t session;  // the calling session: owner of the session objects it makes
  // Raised (atomically) before each session object of the calling session
  // is linked, so its close can skip the walk when it made none; may be null.
  uint32_t *session_objects_made;
  // Called after a token object was created, changed, moved or destroyed;
  // may be null. Nothing here writes the keystore itself.
  void (*token_objects_changed)(void *arg);
  void *hook_arg;
};

// ObjectNew allocates an empty object with its attribute list and registers
// its handle; null when memory cannot be had. The caller holds the one
// reference, which linking the object into a list hands over to the list.
ObjectRecord *ObjectNew();

// ObjectArena: objects made together (a keystore load) are carved from
// shared chunks of memory, so making and dropping thousands of them costs a
// few allocations. A chunk is freed when the arena has moved on from it and
// its last object has gone; an object destroyed alone keeps its chunk's
// memory until then. One thread uses an arena at a time.
class ObjectArena {
 public:
  ObjectArena() = default;
  // handles_later: the objects made in this arena get no handle yet (each
  // starts as forgotten); ObjectsRegister gives them theirs, in one block.
  explicit ObjectArena(bool handles_later) : handles_later_(handles_later) {}
  ~ObjectArena();
  ObjectArena(const ObjectArena &) = delete;
  ObjectArena &operator=(const ObjectArena &) = delete;
  // size bytes (a multiple of 16) and the chunk that holds them (one
  // reference of it taken); null when memory fails. Chunks start at a 64-byte
  // boundary, so an arena that takes multiples of 64 only hands out lines.
  void *Take(size_t size, ArenaChunk **chunk);
  bool handles_later() const { return handles_later_; }

 private:
  ArenaChunk *current_ = nullptr;
  bool handles_later_ = false;
};

// ObjectBlock: handles given and registered in one step by ObjectsRegister
// (first 0: none).
struct ObjectBlock {
  uint64_t first = 0;
  uint64_t count = 0;
  bool Holds(uint64_t handle) const { return handle - first < count; }
};

// ObjectsRegister gives count objects made in a handles_later arena
// consecutive handles and registers them: as one block (*block) when block
// is given and the registry has room, else one by one (*block stays empty). False when memory
// fails: then none is registered and they stay forgotten, for the caller to
// release. Forget the block with ObjectsDropAll or ObjectsForgetBlock.
bool ObjectsRegister(ObjectRecord *const *objects, size_t count, ObjectBlock *block);
void ObjectsForgetBlock(const ObjectBlock &block);

// ObjectKeepHandle moves the object's handle out of its block, if any, so it
// stays valid when the block goes: for an object leaving the list it was
// loaded into (a token object made a session object).
void ObjectKeepHandle(ObjectRecord *object);

// ObjectNewWith is ObjectNew for an object that starts with copies of count
// attributes (in order, zero-length ones too) and has room for spare more
// attributes of up to 8 bytes, all in one block: an allocation of its own,
// or a part of arena's chunk when an arena is given.
ObjectRecord *ObjectNewWith(const CK_ATTRIBUTE *attributes, size_t count, size_t spare, ObjectArena *arena = nullptr);

// ObjectRelease forgets the object's handle and gives up one reference (the
// list's, or the creator's for an object never linked); the last reference
// wipes and frees the object and its attributes. Suitable as the release
// function of object lists (void *).
void ObjectRelease(void *object);

// ObjectDiscard gives up the one reference of an object that nothing else can
// reach (made without a handle and never linked) and frees it at once, even
// while readers are about: for a copy that must go before another object.
void ObjectDiscard(ObjectRecord *object);

// ObjectAcquire returns the live object of a handle with a reference taken,
// or null; ObjectPut gives a reference back.
ObjectRecord *ObjectAcquire(CK_OBJECT_HANDLE handle);
void ObjectPut(ObjectRecord *object);
// ObjectRetain takes one more reference of an object the caller reaches
// through a list it holds locked (the list's own reference keeps the object
// alive meanwhile), so that the object outlives the lock.
void ObjectRetain(ObjectRecord *object);

// ObjectHold holds the object of a handle for a scope (null when the handle
// is not live). Tests may install a hook that runs once a hold is taken.
class ObjectHold {
 public:
  explicit ObjectHold(CK_OBJECT_HANDLE handle);
  ~ObjectHold() { ObjectPut(object_); }
  ObjectHold(const ObjectHold &) = delete;
  ObjectHold &operator=(const ObjectHold &) = delete;
  ObjectRecord *get() const { return object_; }

 private:
  ObjectRecord *object_;
};
using ObjectHoldHook = void (*)(CK_OBJECT_HANDLE handle);
void SetObjectHoldHook(ObjectHoldHook hook);

// ObjectReading holds the object of a handle for a scope that only reads it
// (null when the handle is not live): the record outlives the scope and its
// attributes do not change meanwhile. Usually it takes no lock and no
// reference (see Lifetime above); while a writer holds the object it falls
// back to a reference and the attribute list's read lock. Inside the scope
// the thread must not change any object nor wait for a lock: a writer may be
// waiting for it to leave. The hold hook runs as for ObjectHold.
class ObjectReading {
 public:
  explicit ObjectReading(CK_OBJECT_HANDLE handle);
  ~ObjectReading();
  ObjectReading(const ObjectReading &) = delete;
  ObjectReading &operator=(const ObjectReading &) = delete;
  ObjectRecord *get() const { return object_; }

 private:
  ObjectRecord *object_ = nullptr;
  bool counted_ = false;  // counted in as a reader; else a reference and the read lock are held
};

// ObjectsReclaim frees the retired records whose readers have all left.
void ObjectsReclaim();

// ObjectFromHandle returns the live object of a handle without holding it:
// for single-threaded callers (tests) and for readers counted in
// (ObjectReading) only.
ObjectRecord *ObjectFromHandle(CK_OBJECT_HANDLE handle);

// ObjectLinkedIn: the object is linked in list and its handle is live, at
// one moment; it takes no lock, and a removal that only marks the object's
// node (a walk of the list is under way) has forgotten the handle already.
bool ObjectLinkedIn(const ObjectRecord *object, const LListRoot *list);

// ObjectForget unregisters the handle at once (the record may linger as a
// marked list node until readers leave); ObjectsForget does it for many
// objects, taking each registry shard's lock once for all.
void ObjectForget(ObjectRecord *object);
void ObjectsForget(ObjectRecord *const *objects, size_t count);

// ObjectListInit prepares a list of objects (identity compare, ObjectRelease)
// whose walks cover the objects' attribute lists (LListSetNested).
void ObjectListInit(LListRoot *list);

// ObjectsAppend links count objects at the tail of list in one step, their
// nodes carved from nodes (an arena for nodes only); false when memory fails,
// and then none is linked.
bool ObjectsAppend(LListRoot *list, ObjectRecord *const *objects, size_t count, ObjectArena *nodes);

// ObjectsDropAll takes every object out of list and releases it, in one
// walk: the handles of block go first, in one step, those of the other
// objects in one batch, each before its object is released; visit (when set)
// sees every node before its object goes. The arena chunks' counts go back
// once per run of nodes from one chunk, not once for each.
// With kept given, a record of block that nobody holds (and no reader can
// reach) is wiped at once but keeps its memory, in a chain of its nodes
// added to *kept, for ObjectsReleaseKept to free later.
using TakenVisit = void (*)(const LListNode *node, void *arg);
void ObjectsDropAll(LListRoot *list, const ObjectBlock &block = {}, TakenVisit visit = nullptr, void *arg = nullptr,
                    LListNode **kept = nullptr);
void ObjectsReleaseKept(LListNode *kept);

// ObjectFindAttribute returns the first live attribute of type, or null.
AttributeRecord *ObjectFindAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type);

// ObjectReadAttribute calls read on the first live attribute of type while
// holding the attribute list's read lock (values change only under its write
// lock); returns false when there is none, else read's answer.
bool ObjectReadAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type,
                         bool (*read)(const AttributeRecord *attribute, void *arg), void *arg);

// ObjectFindAttribute's record may change under a concurrent modification;
// read values through ObjectReadAttribute where other threads may write.

// ObjectGetBool: true when the attribute exists with a value; *value = its first byte.
bool ObjectGetBool(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, CK_BBOOL *value);
// ObjectIsPublic: the first CKA_PRIVATE of the object has a value whose first
// byte is CK_FALSE (an object without one is not public).
inline bool ObjectIsPublic(const ObjectRecord *object) {
  return __atomic_load_n(&object->is_public, __ATOMIC_RELAXED) != 0;
}
// ObjectIsTrue: the attribute exists and its first byte is 1... or any nonzero
// byte when any_nonzero is set.
bool ObjectIsTrue(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, bool any_nonzero = false);
// ObjectGetUlong: true when the attribute holds at least 8 bytes; *value = them.
bool ObjectGetUlong(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, CK_ULONG *value);

// ObjectAppendAttribute adds a copy of value (length bytes) at the end of the
// list, even when the type is present already; false when memory fails.
bool ObjectAppendAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length);

// ObjectAppendAttributes appends copies of count attributes (zero-length
// ones too) under one lock of the list; false when memory fails, and then
// none is added.
bool ObjectAppendAttributes(ObjectRecord *object, const CK_ATTRIBUTE *attributes, size_t count);

// A value taken out of an attribute, to be wiped (and freed when it was an
// allocation of its own) once no reader can see it.
struct DetachedValue {
  void *value;
  CK_ULONG length;
  bool owned;
};
// AttributeSwapValue gives an attribute of object copy (malloc'ed, now the
// attribute's; null when length is 0) and returns the value it held. The
// caller holds the list's write lock or has the object to itself.
DetachedValue AttributeSwapValue(ObjectRecord *object, AttributeRecord *attribute, void *copy, CK_ULONG length);
void DetachedValueWipe(const DetachedValue &detached);

// ObjectSwapAttributes exchanges the attribute lists of two objects (each
// record keeps its handle). b's attributes must be allocations of their own
// (an ObjectDuplicate copy), and b must go before a does: it may then hold
// attributes in a's block (so b has no handle, and ObjectDiscard frees it).
void ObjectSwapAttributes(ObjectRecord *a, ObjectRecord *b);

// SetObjectAttribute removes the attribute of type, if any, then appends a
// copy of value when value is set and length is nonzero.
void SetObjectAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length);

// ObjectDuplicate makes a new object with a copy of every live attribute with
// a value, in order; keep_empty also copies zero-length attributes (as
// C_CopyObject does). Without with_handle the copy gets no handle, so no call
// can reach it. Null when memory fails.
ObjectRecord *ObjectDuplicate(ObjectRecord *source, bool keep_empty = false, bool with_handle = true);
