// Token objects in the keystore body: their exact text form, saving, and
// parsing at load. The keystore file itself (header, locks, journal, digest,
// reads and writes around the body) belongs to the keystore code, which calls
// TokenObjectBlock for each object it saves (and keeps the text, so an
// unchanged object is not formatted again) and SplitTokenObjectBlocks with
// ParseTokenObjectBlock for each block it loads.
//
// Text form (ASCII, no terminator): one block per object,
//   "<OBJ attrs=%04d>\n", one "<ATTR=name:len=value>\n" line per attribute
//   with a text form, "</OBJ>\n". Booleans "=%d" of the first byte (len 1);
//   flags and CK_ULONG "=%016lx" (len 16); class and key type by name (len =
//   name length, "Vendor defined" / "(unknown)" for values without a name);
//   byte kinds as "%02x" per byte (len = twice the byte count). Dates,
//   mechanism types, arrays and types without a catalogue row are not written.
//
// Protected token objects (sensitive, private or not extractable) have their
// secret values encrypted with the token master key: rows flagged kSensitive,
// and from format version 3 also kKeystoreProtect (template_flag). Format
// version above 3: AES-256 key wrap (SP 800-38F KW; values KW cannot take,
// those shorter than 16 bytes or not a multiple of 8, use KWP); up to 3:
// AES-256-CBC with IV = the keystore GUID. Fixed-size values (booleans,
// numbers, classes, key types) are written in the clear: their text keeps only
// the first bytes, so a ciphertext there could never be read back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "objects/records.h"

typedef struct FacadeContext FacadeContext;

// ProtectedValueCipher: how protected values are encrypted, supplied by the
// keystore for one save or load.
struct ProtectedValueCipher {
  FacadeContext *ctx;       // the slot's keystore context
  const uint8_t *guid;      // 16 bytes: IV of the block cipher (format version up to 3)
  uint64_t format_version;  // the keystore's format version (as read from the file)
  // Unwraps the token master key into key (32 bytes); false when nobody is
  // logged in. The caller wipes key after use. Called while the token-object
  // list is read-locked: it must not take the slot mutex (the keystore caller
  // already holds it) nor write that list.
  bool (*unwrap_master_key)(void *arg, uint8_t key[32]);
  void *arg;
};

// AttributeText returns the length of an attribute's text line without the
// newline (0: no text form); writes it to out (length + 1 bytes) when given.
size_t AttributeText(const AttributeRecord *attribute, char *out);

// ObjectText returns the length of an object's block (0: nothing to write);
// writes it, plus a terminating zero, to out when given (length + 1 bytes).
size_t ObjectText(ObjectRecord *object, char *out);

// ParseTokenObjects reads a keystore body and appends each object it finds to
// token_objects; blocks and attributes that do not parse are skipped. Returns
// the number of objects loaded.
uint64_t ParseTokenObjects(const char *body, size_t length, LListRoot *token_objects,
                           const ProtectedValueCipher *cipher);

// SplitTokenObjectBlocks calls visit for each object block of a keystore
// body: from its "<OBJ attrs=" tag up to the next tag or the end of the body.
void SplitTokenObjectBlocks(const char *body, size_t length, void (*visit)(const char *block, size_t len, void *arg),
                            void *arg);

// ParseTokenObjectBlock parses one block into a new object and decrypts its
// protected values (those that do not decrypt stay as stored); null when
// nothing in it parses.
// An arena, when given, holds the new object (ObjectNewWith).
ObjectRecord *ParseTokenObjectBlock(const char *block, size_t length, const ProtectedValueCipher *cipher,
                                    ObjectArena *arena = nullptr);

// TokenObjectBlock sets *out to the block of one token object as a save
// writes it (protected values encrypted; empty when nothing has a text form).
// False when the master key or memory cannot be had.
bool TokenObjectBlock(ObjectRecord *object, const ProtectedValueCipher *cipher, std::string *out);

// ProtectValue encrypts (encrypt true) or decrypts one value under key as the
// format version asks; out receives the result. False on failure.
bool ProtectValue(const ProtectedValueCipher *cipher, const uint8_t key[32], bool encrypt, const uint8_t *in,
                  size_t in_len, uint8_t *out, size_t out_cap, size_t *out_len);
