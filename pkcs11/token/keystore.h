// Keystore files: "Slot0.kst" and "Slot1.kst" in the keystore directory.
//
// A keystore is a 4096-byte header followed by the token objects as text.
// The PINs never reach the file: a PIN is hashed into a PIN hash, the PIN
// hash into a verifier (stored) and a role key that wraps the token master
// key (stored once per role); the master key seals the file digest and
// protects sensitive attribute values. All cryptography runs through ZYN_*
// calls on the slot's keystoreCtx.
//
// Files are guarded across processes by non-blocking advisory record locks
// on the open file description (readers share, a writer excludes, nobody
// waits). Within the process the callers hold the slot mutex.
//
// Results: CK_RV, CKR_OK on success, for everything that can fail.
#pragma once

#include <stddef.h>
#include <stdint.h>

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
constexpr size_t kCountOffset = 178;    // "%016lx" objects in the body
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
constexpr size_t kTailOffset = 444;      // reserved up to the end of the header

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
  kReadWrite,  // read/write under the write lock, created 0600 with synchronous writes
};

// KeystoreDirectory is the folder named to C_Initialize (KeystoreRootSet),
// else ZYN_PKCS11_ROOT (at most 4084 characters), else "./", made absolute;
// resolved once, and again after the named folder changes.
const char *KeystoreDirectory();

// KeystoreRootSet names the keystore folder that C_Initialize was given
// ahead of ZYN_PKCS11_ROOT; null (or a text longer than 4084 characters)
// names none.
void KeystoreRootSet(const char *root);

// KeystorePath writes directory + "/" + "Slot<id><suffix>" (suffix ".kst" or
// ".aud") into out (4096 bytes, cut when longer).
void KeystorePath(CK_SLOT_ID id, const char *suffix, char *out, size_t out_len);

// ProbeKeystore opens the file by itself and reports who holds it.
KeystoreProbe ProbeKeystore(SlotRecord &slot);

// KeystoreOpen opens the slot's keystore into keystoreFd (closing an earlier
// one) and takes the lock of the access; CKR_DEVICE_ERROR when the file cannot
// be opened or the lock is held elsewhere.
CK_RV KeystoreOpen(SlotRecord &slot, KeystoreAccess access);

// KeystoreReadField reads len bytes at offset of the open keystore, going on
// after short reads; KeystoreWriteField writes them. CKR_DEVICE_MEMORY when
// not every byte could be read or written.
CK_RV KeystoreReadField(SlotRecord &slot, size_t offset, void *out, size_t len);
CK_RV KeystoreWriteField(SlotRecord &slot, size_t offset, const void *data, size_t len);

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

// KeystoreDigest computes the file digest of the open keystore and, when seal
// is given and somebody is logged in, the sealed digest; CKR_OK or
// CKR_FUNCTION_FAILED.
CK_RV KeystoreDigest(SlotRecord &slot, uint8_t digest[32], uint8_t seal[48]);

// KeystoreSealCheck compares the stored digest and the unsealed seal with
// digest; CKR_OK, or CKR_DEVICE_MEMORY (both roles are then logged out).
CK_RV KeystoreSealCheck(SlotRecord &slot, const uint8_t digest[32]);

// KeystoreWrite writes header (4096 bytes, as read from the file) with the
// slot's fields and the token objects to the open keystore; CKR_OK,
// CKR_FUNCTION_FAILED or CKR_DEVICE_MEMORY.
CK_RV KeystoreWrite(SlotRecord &slot, uint8_t *header);

// TokenDropObjects wipes and frees the token objects held in memory; the file
// keeps them.
void TokenDropObjects(SlotRecord &slot);

// TokenLoad does three jobs in turn: it drops the token objects, takes over
// the keystore header (label, failure counters, PIN marks, GUID) and, while a
// role is logged in, checks the seal and loads the token objects again.
// CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED without a keystore, or the failure.
CK_RV TokenLoad(SlotRecord &slot);

// TokenFlush saves the keystore while a role is logged in; CKR_OK otherwise.
CK_RV TokenFlush(SlotRecord &slot);

// TokenUnload saves, drops the token objects and wipes every secret.
CK_RV TokenUnload(SlotRecord &slot);
