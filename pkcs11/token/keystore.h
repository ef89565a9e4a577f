// Keystore files: "Slot0.kst" and "Slot1.kst" in the keystore directory.
//
// A keystore is a 4096-byte header followed by the token objects as text.
// The PINs never reach the file: a PIN is hashed into a PIN hash, the PIN
// hash into a verifier (stored) and a role key that wraps the token master
// key (stored once per role); the master key seals the file digest and
// protects sensitive attribute values. All cryptography runs through ZYN_*
// calls on the slot's keystoreCtx.
//
// Files are guarded across processes by advisory record locks on the open
// file description (readers share, a writer excludes, waits are bounded).
// Every change is written through the journal (keystore_file.h), so a crash
// leaves the old or the new keystore. Processes share the file: a save first
// merges what others wrote since this process last read or wrote it. Within
// the process the callers hold the slot mutex.
//
// Results: CK_RV, CKR_OK on success, for everything that can fail.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "objects/records.h"
#include "token/slot.h"

namespace keystore {

constexpr size_t kHeaderSize = 4096;
constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 16;
constexpr size_t kLabelOffset = 32;
constexpr size_t kGuidOffset = 64;      // 36 characters, no terminator
constexpr size_t kCreatedOffset = 100;  // 26: 24-character time, blank, zero
constexpr size_t kSoSavedOffset = 126;
constexpr size_t kUserSavedOffset = 152;
constexpr size_t kCountOffset = 178;  // "%016lx" objects in the body
constexpr size_t kSoVerifierOffset = 194;
constexpr size_t kSoPinSetOffset = 226;
constexpr size_t kSoWrappedOffset = 227;
constexpr size_t kUserVerifierOffset = 275;
constexpr size_t kUserPinSetOffset = 307;
constexpr size_t kUserWrappedOffset = 308;
constexpr size_t kSoFailOffset = 356;
constexpr size_t kUserFailOffset = 357;
constexpr size_t kReservedOffset = 358;  // 6 bytes
constexpr size_t kDigestOffset = 364;
constexpr size_t kSealOffset = 396;
constexpr size_t kTailOffset = 444;  // reserved up to the end of the header

constexpr size_t kTimeTextSize = 26;
constexpr size_t kGuidTextSize = 36;
constexpr uint64_t kFormatVersion = 4;

// The magic also names the technology in the audit file.
inline constexpr char kMagic[17] = "TOV PKCS#11     ";

// The fixed 8-byte constant between the GUIDs of the role-key derivation.
// It separates the role-key chain from the verifier chain; it is public and
// must be the same in every build that reads the same keystores.
inline constexpr uint8_t kRoleKeyConstant[8] = {'T', 'O', 'V', 'R', 'O', 'L', 'E', '1'};

}  // namespace keystore

// What a look at the keystore file finds, without holding it.
enum class KeystoreProbe {
  kNoFile,       // no file, or its lock cannot be queried
  kFree,         // nobody else holds it
  kWriteLocked,  // another holder writes it
  kReadLocked,   // another holder reads it
};

// How KeystoreOpen opens the file.
enum class KeystoreAccess {
  kRead,       // read only, under a shared read lock
  kReadWrite,  // read/write under the write lock, created 0600 when missing
  kUpdate,     // read/write under the write lock, never created
};

// Header fields a save writes from memory; every other field is taken from
// the file as it is at the save, so another process's changes stay.
namespace keystore_field {
constexpr unsigned kSoPin = 1;    // SO verifier, PIN mark and wrapped master key
constexpr unsigned kUserPin = 2;  // the same for the user
constexpr unsigned kSoFailCount = 4;
constexpr unsigned kUserFailCount = 8;
constexpr unsigned kLabel = 16;
}  // namespace keystore_field

// KeystoreDirectory is the folder named to C_Initialize (KeystoreRootSet),
// else ZYN_PKCS11_ROOT, made absolute, or "./" made absolute when neither is
// given. Null when the folder given names no usable folder (missing, not a
// folder, too long): then no keystore is read or made anywhere.
const char *KeystoreDirectory();

// KeystoreRootSet names the keystore folder that C_Initialize was given,
// ahead of ZYN_PKCS11_ROOT; null names none. KeystoreDirectory resolves it
// anew when it changed.
void KeystoreRootSet(const char *root);

// KeystorePath writes directory + "/" + "Slot<id><suffix>" (suffix ".kst",
// ".jnl" or ".aud") into out; false when the directory is refused or the path
// does not fit.
bool KeystorePath(CK_SLOT_ID id, const char *suffix, char *out, size_t out_len);

// ProbeKeystore opens the file by itself and reports who holds it.
KeystoreProbe ProbeKeystore(SlotRecord &slot);

// KeystoreOpen opens the slot's keystore into keystoreFd (closing an earlier
// one) and takes the lock of the access, waiting a few seconds at most.
// CKR_CRYPTOKI_NOT_INITIALIZED when there is no file (and none is made),
// CKR_TOKEN_NOT_PRESENT when the keystore folder is refused, CKR_DEVICE_ERROR
// when the file is unsafe or the lock stays held elsewhere.
CK_RV KeystoreOpen(SlotRecord &slot, KeystoreAccess access);

// IsAllZero: every one of the len bytes is zero (an unset header field).
bool IsAllZero(const uint8_t *p, size_t len);

// KeystoreClose releases the lock and closes keystoreFd.
void KeystoreClose(SlotRecord &slot);

// KeystoreFormatVersion reads the version at offset 16 of the open file; 4
// when no file is open.
uint64_t KeystoreFormatVersion(SlotRecord &slot);

// KeystoreErase zeroes, truncates, closes and removes the open keystore;
// CKR_FUNCTION_FAILED with no open file or when the file stays.
CK_RV KeystoreErase(SlotRecord &slot);

// GuidEnsure draws a random version-4 GUID when guid is all zero or the nil
// version-4 pattern; CKR_FUNCTION_FAILED when one is needed and none can be had.
CK_RV GuidEnsure(SlotRecord &slot);

// GuidText writes the 36-character UUID text of guid (bytes 6 and 8 in the
// version-4 form) into out (37 bytes, terminated); GuidParse reads it back.
void GuidText(const uint8_t guid[16], char out[37]);
void GuidParse(const char *text, uint8_t guid[16]);

// TimeText writes the current UTC time as "Www Mmm dd hh:mm:ss yyyy" plus a
// blank and a zero byte (26 bytes).
void TimeText(char out[26]);

// PinHash hashes length bytes of data with the method of the keystore's
// format version into out; CKR_OK or CKR_FUNCTION_FAILED.
CK_RV PinHash(SlotRecord &slot, const uint8_t *data, size_t length, uint8_t out[32]);

// RoleKey derives the role key from a PIN hash; CKR_OK or CKR_FUNCTION_FAILED.
CK_RV RoleKey(SlotRecord &slot, const uint8_t pin_hash[32], uint8_t out[32]);

// MasterKeyUnwrap decrypts wrappedMasterKey into masterKey with the key of
// the logged-in role (the user first); CKR_FUNCTION_FAILED when nobody is
// logged in or the decryption fails.
CK_RV MasterKeyUnwrap(SlotRecord &slot);

// MasterKeyWrap encrypts masterKey (which the caller has unwrapped or drawn)
// under the role key of pin_hash into wrapped; CKR_FUNCTION_FAILED on failure.
CK_RV MasterKeyWrap(SlotRecord &slot, const uint8_t pin_hash[32], uint8_t wrapped[48]);

// CbcCrypt: AES-256-CBC with the IV given. With a decrypt key the input is
// decrypted, then with an encrypt key encrypted; with neither it is copied.
// out must hold in_len + 16 bytes. CKR_OK or CKR_FUNCTION_FAILED.
CK_RV CbcCrypt(FacadeContext *ctx, const uint8_t *decrypt_key, const uint8_t *encrypt_key, const uint8_t *in,
               size_t in_len, uint8_t *out, size_t *out_len, const uint8_t iv[16]);

// KeystoreWrite writes a complete new keystore to the open file (under its
// write lock): header (4096 bytes) with every field the slot holds (label,
// counters, the verifiers and wrapped keys of the roles whose PIN hash is in
// memory) and the token objects. CKR_OK, CKR_FUNCTION_FAILED,
// CKR_DEVICE_MEMORY (disk full) or CKR_DEVICE_ERROR.
CK_RV KeystoreWrite(SlotRecord &slot, uint8_t *header);

// KeystoreMarkChanged names header fields (keystore_field) that the next save
// writes from memory.
void KeystoreMarkChanged(SlotRecord &slot, unsigned fields);

// A role with more than kMaxFailures failed logins is refused
// (CKR_PIN_LOCKED): PinLocked. PinFinalTry: one attempt is left. The flags of
// C_GetTokenInfo follow both.
constexpr uint32_t kMaxFailures = 5;
constexpr bool PinLocked(uint32_t failures) { return failures > kMaxFailures; }
constexpr bool PinFinalTry(uint32_t failures) { return failures == kMaxFailures; }

// KeystoreCheckPin verifies a PIN of user_type (CKU_SO or CKU_USER) against
// the keystore, all under its write lock: a keystore whose digest does not
// check answers CKR_DEVICE_MEMORY and nothing is counted or written; a
// counter above the limit CKR_PIN_LOCKED; no PIN of the role
// CKR_CRYPTOKI_NOT_INITIALIZED (SO) or CKR_USER_PIN_NOT_INITIALIZED; a wrong
// PIN CKR_PIN_INCORRECT, counted in the file. On success the role is logged
// in (mark, PIN hash, wrapped master key) and, with load_objects, the seal is
// checked and every token object loaded from the same read.
CK_RV KeystoreCheckPin(SlotRecord &slot, CK_USER_TYPE user_type, const uint8_t *pin, size_t pin_len, bool load_objects);

// TokenDropObjects wipes and frees the token objects held in memory; the file
// keeps them.
void TokenDropObjects(SlotRecord &slot);

// TokenLoad drops the token objects, takes over the keystore header (label,
// failure counters, PIN marks, GUID) and loads the token objects again: all of
// them (after the seal check) while a role is logged in, else the public ones
// (CKA_PRIVATE false), whose protected values stay encrypted until a login.
// CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED without a keystore, CKR_DEVICE_MEMORY
// for a keystore that fails its checks, or the failure.
CK_RV TokenLoad(SlotRecord &slot);

// TokenDropPrivate leaves in memory what is visible without a login: private
// token objects go, public ones are made again from their stored text (their
// protected values encrypted again, their handles new); the file is not read.
void TokenDropPrivate(SlotRecord &slot);

// TokenObjectsChanged notes that token objects changed in memory without a
// save (the object layer's change hook).
void TokenObjectsChanged(SlotRecord &slot);

// TokenMarkSaved tells the keystore that memory is as the file after all: a
// destruction whose save came first.
void TokenMarkSaved(SlotRecord &slot);

// TokenSave writes the token objects (leaving out `without`, when given) to
// the keystore now, under its write lock: changes another process made since
// this one last read or wrote the file are merged in first. Needs a logged-in
// role (CKR_USER_NOT_LOGGED_IN otherwise). CKR_OK, CKR_DEVICE_MEMORY (disk
// full or a keystore that fails its checks), CKR_DEVICE_ERROR (lock not had,
// write failed, token re-initialised elsewhere: the login then ends).
CK_RV TokenSave(SlotRecord &slot, const ObjectRecord *without = nullptr);

// TokenRefresh takes in another process's changes: a cheap look at the file's
// header; only when it changed is the file read and merged into memory.
CK_RV TokenRefresh(SlotRecord &slot);

// TokenSeenUnchanged is true when a stat of the keystore file shows it as the
// last refresh found it unchanged, so a refresh now would change nothing.
// Takes no lock: callers skip the slot mutex and the refresh on true. The
// stat is of a descriptor the refresh left open (no path walk, which makes
// every thread write the same kernel counts); the path is looked at once a
// second. TokenWatchClose closes the descriptors at finalisation.
bool TokenSeenUnchanged(const SlotRecord &slot);
void TokenWatchClose(SlotRecord &slot);

// TokenFlush saves when something changed since the last save and a role is
// logged in; CKR_OK otherwise. TokenFlushPending tells, without a lock,
// whether TokenFlush would do anything (or fail: a slot not set up).
CK_RV TokenFlush(SlotRecord &slot);
bool TokenFlushPending(const SlotRecord &slot);

// TokenUnload saves, drops the token objects and wipes every secret.
CK_RV TokenUnload(SlotRecord &slot);

// What KeystoreInspect finds in a keystore file.
struct KeystoreReport {
  bool has_header = false;   // the file holds at least the 4096-byte header
  bool digest_ok = false;    // its stored digest is the digest of the file
  size_t body_objects = 0;   // token-object blocks in the body
  bool pin_matches = false;  // a PIN was given and matches its role's verifier
  bool seal_ok = false;      // ... and the seal checks with the master key it unwraps
};

// KeystoreInspect judges the keystore open at fd as a login would, with the
// cryptography of ctx, and changes nothing: no lock, no failure counted, no
// journal finished. Given a PIN (pin not null) of user_type (CKU_USER or
// CKU_SO) it checks the PIN against that role's verifier and, when it
// matches, the seal. CKR_OK when the file could be read (the report says the
// rest); CKR_DEVICE_ERROR for a file that is not a regular one or cannot be
// read, CKR_HOST_MEMORY, CKR_FUNCTION_FAILED when ctx cannot hash.
CK_RV KeystoreInspect(FacadeContext *ctx, int fd, CK_USER_TYPE user_type, const uint8_t *pin, size_t pin_len,
                      KeystoreReport *report);
