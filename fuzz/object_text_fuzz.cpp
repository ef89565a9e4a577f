// The keystore body parser and the object text writer as a round trip. The
// first byte picks the protection (none, or the master key under format
// version 2, 3 or 4); the rest is a keystore body. What parses is saved the
// way the keystore saves it and parsed again: the same objects must come
// back, text for text.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "object_list_text.h"
#include "objects/object_text.h"
#include "objects/templates.h"

namespace {

constexpr uint8_t kMasterKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr uint8_t kGuid[16] = {0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0x41, 0xc2,
                               0x81, 0xd2, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6};

bool GiveMasterKey(void *, uint8_t key[32]) {
  memcpy(key, kMasterKey, 32);
  return true;
}

// An object list that releases its objects when it goes.
struct ObjectList {
  ObjectList() { ObjectListInit(&root); }
  ~ObjectList() { LListDestroy(&root); }
  LListRoot root;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!TemplatesPrepare()) abort();
  AttachedContext(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  uint8_t protection = in.Byte() % 4;
  std::vector<unsigned char> body = in.Rest();
  ProtectedValueCipher cipher{AttachedContext(false), kGuid, uint64_t{protection} + 1, &GiveMasterKey, nullptr};
  const ProtectedValueCipher *use = protection == 0 ? nullptr : &cipher;

  ObjectList first;
  uint64_t parsed = ParseTokenObjects(reinterpret_cast<const char *>(body.data()), body.size(), &first.root, use);
  if (parsed != LListCount(&first.root)) Finding("parsed count differs from the objects listed");
  uint64_t saved = 0;
  std::string again = SaveObjectList(&first.root, use, &saved);
  ObjectList second;
  uint64_t reparsed = ParseTokenObjects(again.data(), again.size(), &second.root, use);
  if (reparsed != saved) Finding("a saved body does not parse into the objects saved");
  if (saved == parsed && ObjectListText(&first.root) != ObjectListText(&second.root))
    Finding("objects changed in a round trip");
  return 0;
}
