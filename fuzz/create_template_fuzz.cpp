// The attribute-template checks of object creation, modification and copy.
// Input: the session's login state and read/write flag, then entries of
// (attribute selector, length, value bytes) for creation, a separator byte
// 0xff, and entries for a modification and a copy of what was made. Every
// answer must leave the object registry as it was unless an object was made,
// a made object must hold the values it was given, and destroying what was
// made must leave nothing behind.
#include <cstdint>
#include <deque>
#include <vector>

#include "fuzz_support.h"
#include "objects/attribute_rules.h"
#include "objects/handles.h"
#include "objects/management.h"
#include "objects/templates.h"

namespace {

// The attribute types worth mixing; a selector past the table takes the next
// four bytes as the type itself.
constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,
    CKA_KEY_TYPE,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_VALUE,
    CKA_SENSITIVE,
    CKA_EXTRACTABLE,
    CKA_MODIFIABLE,
    CKA_VALUE_LEN,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_SIGN,
    CKA_VERIFY,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_DERIVE,
    CKA_ID,
    CKA_APPLICATION,
    CKA_OBJECT_ID,
    CKA_MODULUS,
    CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT,
    CKA_TRUSTED,
    CKA_CERTIFICATE_TYPE,
    CKA_OWNER,
    CKA_SUBJECT,
    CKA_ALWAYS_SENSITIVE,
    CKA_NEVER_EXTRACTABLE,
    CKA_LOCAL,
    CKA_EC_PARAMS,
    CKA_PRIME,
    CKA_BASE,
    CKA_START_DATE,
};
constexpr uint8_t kSeparator = 0xff;

// A template read from the input; the values live in the template.
struct Template {
  std::vector<CK_ATTRIBUTE> entries;
  std::deque<std::vector<unsigned char>> values;
};

// Reads entries up to the separator or the end. Length byte: the low seven
// bits are the value length; the top bit gives the entry no value pointer.
Template ReadTemplate(FuzzInput &in, size_t &left) {
  Template t;
  while (left > 0) {
    uint8_t selector = in.Byte();
    --left;
    if (selector == kSeparator) break;
    CK_ATTRIBUTE_TYPE type = kTypes[selector % std::size(kTypes)];
    if (selector >= 2 * std::size(kTypes)) {
      std::vector<unsigned char> raw = in.Bytes(4);
      left -= std::min<size_t>(left, 4);
      type = raw[0] | raw[1] << 8 | raw[2] << 16 | static_cast<CK_ATTRIBUTE_TYPE>(raw[3]) << 24;
    }
    uint8_t length = in.Byte();
    left -= std::min<size_t>(left, 1);
    size_t n = length & 0x7f;
    std::vector<unsigned char> &value = t.values.emplace_back(in.Bytes(n));
    left -= std::min(left, n);
    t.entries.push_back({type, (length & 0x80) ? nullptr : value.data(), n});
  }
  return t;
}

// A made object holds each given value, unless it is withheld as sensitive.
void ExpectValuesKept(const ObjectContext *ctx, CK_OBJECT_HANDLE handle, const Template &t) {
  for (const CK_ATTRIBUTE &entry : t.entries) {
    if (entry.pValue == nullptr || entry.ulValueLen == 0) continue;
    std::vector<unsigned char> out(entry.ulValueLen + 1);
    CK_ATTRIBUTE read = {entry.type, out.data(), out.size()};
    CK_RV rv = ObjectGetAttributes(ctx, handle, &read, 1);
    if (rv == CKR_ATTRIBUTE_SENSITIVE) continue;
    if (rv != CKR_OK || read.ulValueLen != entry.ulValueLen ||
        memcmp(out.data(), entry.pValue, entry.ulValueLen) != 0) {
      Finding("a made object does not hold a value it was given");
    }
  }
}

struct Lists {
  Lists() {
    ObjectListInit(&session);
    ObjectListInit(&token);
  }
  ~Lists() {
    LListDestroy(&session);
    LListDestroy(&token);
  }
  LListRoot session, token;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!TemplatesPrepare()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  size_t left = size;
  uint8_t state = in.Byte();
  left -= std::min<size_t>(left, 1);
  size_t registered = ObjectHandles().Size();
  {
    Lists lists;
    ObjectContext ctx{&lists.session,
                      &lists.token,
                      (state & 8) != 0,
                      state % 5,
                      (state % 5) == 1 || (state % 5) == 3,
                      (state % 5) == 4,
                      1,
                      nullptr,
                      nullptr};
    Template create = ReadTemplate(in, left);
    CK_OBJECT_HANDLE made = 77;
    CK_RV rv = ObjectCreate(&ctx, create.entries.data(), create.entries.size(), &made);
    if (rv != CKR_OK) {
      if (made != CK_INVALID_HANDLE || ObjectHandles().Size() != registered)
        Finding("a refused creation left something");
      return 0;
    }
    ExpectValuesKept(&ctx, made, create);
    Template change = ReadTemplate(in, left);
    if (ObjectSetAttributes(&ctx, made, change.entries.data(), change.entries.size()) == CKR_OK) {
      ExpectValuesKept(&ctx, made, change);
    }
    CK_OBJECT_HANDLE copy = 0;
    size_t before_copy = ObjectHandles().Size();
    if (ObjectCopy(&ctx, made, change.entries.data(), change.entries.size(), &copy) != CKR_OK &&
        ObjectHandles().Size() != before_copy) {
      Finding("a refused copy left something");
    }
    if (copy != 0 && ObjectDestroy(&ctx, copy) != CKR_OK) Finding("a copy cannot be destroyed");
    if (ObjectDestroy(&ctx, made) != CKR_OK) Finding("a made object cannot be destroyed");
  }
  if (ObjectHandles().Size() != registered) Finding("objects outlive their lists");
  return 0;
}
