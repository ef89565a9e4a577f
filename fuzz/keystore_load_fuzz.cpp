// The keystore header loader on arbitrary files. Input: flags (bit 0: after
// the header is taken over, the user's PIN of the seeds is checked as at a
// login, which reads the verifier and the wrapped master key, checks the seal
// and loads the body), then the whole keystore file. Whatever the file
// holds, the load answers; a refused file leaves no token object loaded, and
// a refused login no more than the public ones.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "objects/records.h"
#include "objects/templates.h"
#include "token/keystore.h"
#include "token/slot.h"

namespace {

constexpr CK_UTF8CHAR kUserPin[] = "Zyxwvuts98765432";  // the user PIN of the seed keystores

SlotRecord &Slot() { return Token().slots[0]; }

// Slot 0 set up by hand as C_Initialize would, with its keystore in a folder
// of its own.
void SetUpSlot() {
  char folder[] = "/tmp/zyn_fuzz_keystore_XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  setenv("ZYN_PKCS11_ROOT", folder, 1);
  SlotRecord &slot = Slot();
  memset(static_cast<void *>(&slot), 0, sizeof(SlotRecord));
  Token().initialized = 1;
  slot.id = 0;
  slot.keystoreFd = -1;
  slot.ctx = slot.keystoreCtx = AttachedContext(false);
  pthread_mutex_init(&slot.mutex, nullptr);
  ObjectListInit(&slot.tokenObjects);
  memset(slot.tokenInfo.label, ' ', 32);
}

void WriteKeystore(const std::vector<unsigned char> &bytes) {
  char path[4096];
  KeystorePath(0, ".kst", path, sizeof(path));
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!TemplatesPrepare()) abort();
  SetUpSlot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  uint8_t flags = in.Byte();
  WriteKeystore(in.Rest());
  SlotRecord &slot = Slot();
  slot.state = CKS_RW_PUBLIC_SESSION;
  if (TokenLoad(slot) != CKR_OK && LListCount(&slot.tokenObjects) != 0) Finding("a refused keystore left objects");
  // A refused login (wrong PIN, lock-out, a failed seal) adds no object to
  // the public ones loaded before it.
  const size_t public_objects = LListCount(&slot.tokenObjects);
  if ((flags & 1) && KeystoreCheckPin(slot, CKU_USER, kUserPin, 16, true) != CKR_OK &&
      LListCount(&slot.tokenObjects) > public_objects) {
    Finding("a refused login loaded objects");
  }
  TokenDropObjects(slot);
  SlotForgetLogin(slot);
  KeystoreClose(slot);
  return 0;
}
