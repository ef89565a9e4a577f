#include "objects/object_text.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objects/attribute_rules.h"
#include "objects/object_defaults.h"
#include "objects/templates.h"
#include "objects/value_names.h"
#include "pylzyns.h"
#include "secure.h"

namespace {

constexpr uint64_t kVendorBit = 0x80000000;
constexpr int kKeyWrap = 4, kKeyWrapPadded = 8, kWrap = 1;
// Spare slots of a loaded object for the defaults of attributes saved
// without a value (empty ones have no text), so completing it allocates nothing.
constexpr size_t kDefaultsRoom = 8;

const char *NameOf(NameTable table, uint64_t value) {
  if ((value & kVendorBit) != 0) return "Vendor defined";
  const char *name = ValueName(table, value);
  return name != nullptr ? name : "(unknown)";
}

bool IsByteKind(ValueKind kind) {
  using enum ValueKind;
  return kind == kBigInteger || kind == kDer || kind == kText || kind == kCertificateType ||
         kind == kCertificateValue || kind == kBytes;
}

bool IsFixedKind(ValueKind kind) {
  using enum ValueKind;
  return kind == kBool || kind == kFlags || kind == kUlong || kind == kClass || kind == kKeyType || kind == kMechanism;
}

uint64_t NumberOf(const AttributeRecord *attribute) {
  uint64_t value = 0;
  memcpy(&value, attribute->value, attribute->length < 8 ? attribute->length : 8);
  return value;
}

// snprintf into out when given, else only measure.
template <typename... Args>
size_t Put(char *out, size_t at, const char *format, Args... args) {
  int n = snprintf(nullptr, 0, format, args...);
  if (n < 0) return 0;
  if (out != nullptr) snprintf(out + at, static_cast<size_t>(n) + 1, format, args...);
  return static_cast<size_t>(n);
}

bool ShouldEncrypt(const TemplateRow *row, uint64_t format_version) {
  if (row == nullptr || IsFixedKind(row->kind)) return false;
  if ((row->flags & template_flag::kSensitive) != 0) return true;
  return format_version >= 3 && (row->flags & template_flag::kKeystoreProtect) != 0;
}

bool CbcCrypt(FacadeContext *ctx, const uint8_t key[32], const uint8_t *iv, bool encrypt, const uint8_t *in,
              size_t in_len, uint8_t *out, size_t out_cap, size_t *out_len) {
  if (in_len > static_cast<size_t>(INT32_MAX) - 32 || out_cap < in_len + 16) return false;
  const EVP_CIPHER *cipher = ZYN_EVP_get_cipherbyname(ctx, "AES-256-CBC");
  EVP_CIPHER_CTX *cctx = cipher != nullptr ? ZYN_EVP_CIPHER_CTX_new(ctx) : nullptr;
  if (cctx == nullptr) return false;
  int part = 0, last = 0;
  bool ok;
  if (encrypt) {
    ok = ZYN_EVP_EncryptInit(ctx, cctx, cipher, key, iv) == 1 &&
         ZYN_EVP_EncryptUpdate(ctx, cctx, out, &part, in, static_cast<int>(in_len)) == 1 &&
         ZYN_EVP_EncryptFinal(ctx, cctx, out + part, &last) == 1;
  } else {
    ok = ZYN_EVP_DecryptInit(ctx, cctx, cipher, key, iv) == 1 &&
         ZYN_EVP_DecryptUpdate(ctx, cctx, out, &part, in, static_cast<int>(in_len)) == 1 &&
         ZYN_EVP_DecryptFinal(ctx, cctx, out + part, &last) == 1;
  }
  ZYN_EVP_CIPHER_CTX_free(ctx, cctx);
  *out_len = ok ? static_cast<size_t>(part + last) : 0;
  return ok;
}

bool KeyWrap(FacadeContext *ctx, const uint8_t key[32], int mode, bool wrap, const uint8_t *in, size_t in_len,
             uint8_t *out, size_t out_cap, size_t *out_len) {
  if (out_cap < in_len + 16) return false;
  zyn::SecretBytes scratch(in_len);  // the input is never handed over in place
  if (in_len != 0 && scratch.data() == nullptr) return false;
  if (in_len != 0) memcpy(scratch.data(), in, in_len);
  size_t produced = out_cap;
  int rc = ZYN_SP800_38F_KW(ctx, scratch.data(), in_len, out, &produced, key, 256, mode | (wrap ? kWrap : 0));
  if (rc != 1 || produced > out_cap) return false;
  *out_len = produced;
  return true;
}

// Replaces each protected value of object by its encryption (encrypt) or its
// decryption under key. A value that does not encrypt fails the walk; one that
// does not decrypt stays as stored. False when memory or encryption fails.
// Some row of the object's template is encrypted in the keystore (no
// template: any attribute of the catalogue may be).
bool TemplateHasProtected(int index, uint64_t format_version) {
  const ExpandedTemplate *table = TemplateAt(index);
  if (table == nullptr) return true;
  for (uint32_t r = 0; r < table->count; ++r) {
    if (ShouldEncrypt(&table->rows[r], format_version)) return true;
  }
  return false;
}

// index: the object's template index (ObjectTemplateIndex).
bool TransformProtectedValues(ObjectRecord *object, int index, const ProtectedValueCipher *cipher, const uint8_t *key,
                              bool encrypt) {
  struct Walk {
    ObjectRecord *object;
    const ProtectedValueCipher *cipher;
    const uint8_t *key;
    int index;
    bool encrypt;
    bool ok;
  } walk{object, cipher, key, index, encrypt, true};
  if (!TemplateHasProtected(walk.index, cipher->format_version)) return true;
  LListVisit(
      &object->attributes,
      [](void *item, void *arg) {
        auto *attribute = static_cast<AttributeRecord *>(item);
        auto *w = static_cast<Walk *>(arg);
        if (!ShouldEncrypt(RowForObject(w->index, attribute->type), w->cipher->format_version)) return true;
        size_t cap = w->encrypt ? (attribute->length + 15) / 16 * 16 + 16 : attribute->length + 16;
        auto *out = static_cast<uint8_t *>(calloc(1, cap));
        if (out == nullptr) {
          w->ok = false;
          return false;
        }
        size_t out_len = 0;
        bool done = ProtectValue(w->cipher, w->key, w->encrypt, static_cast<const uint8_t *>(attribute->value),
                                 attribute->length, out, cap, &out_len);
        if (!done || (!w->encrypt && out_len == 0)) {
          zyn::SecureZero(out, cap);
          free(out);
          w->ok = !w->encrypt;
          return !w->encrypt;
        }
        if (!w->encrypt && (attribute->in_block & kValueInBlock) != 0 && out_len <= attribute->length) {
          // A decrypted value is never longer: it takes the place of its ciphertext.
          auto *place = static_cast<uint8_t *>(attribute->value);
          memcpy(place, out, out_len);
          zyn::SecureZero(place + out_len, attribute->length - out_len);
          attribute->length = out_len;
          zyn::SecureZero(out, cap);
          free(out);
          return true;
        }
        DetachedValueWipe(AttributeSwapValue(w->object, attribute, out, out_len));
        return true;
      },
      &walk);
  return walk.ok;
}

// A private copy of a protected object with its secret values encrypted.
// Null when the master key cannot be had or memory fails.
ObjectRecord *EncryptedCopy(ObjectRecord *object, const ProtectedValueCipher *cipher) {
  if (cipher == nullptr || cipher->unwrap_master_key == nullptr) return nullptr;
  ObjectRecord *copy = ObjectDuplicate(object);
  if (copy == nullptr) return nullptr;
  ObjectForget(copy);  // a private copy: no caller may reach it by handle
  zyn::Secret<32> key;
  if (!cipher->unwrap_master_key(cipher->arg, key.data()) ||
      !TransformProtectedValues(copy, ObjectTemplateIndex(copy), cipher, key.data(), true)) {
    ObjectRelease(copy);
    return nullptr;
  }
  return copy;
}

// Decrypts the protected values of a freshly parsed object in place. Values
// that do not decrypt stay as stored; false only when memory fails.
bool DecryptInPlace(ObjectRecord *object, int index, const ProtectedValueCipher *cipher) {
  if (cipher == nullptr || cipher->unwrap_master_key == nullptr) return true;
  zyn::Secret<32> key;
  if (!cipher->unwrap_master_key(cipher->arg, key.data())) return true;
  return TransformProtectedValues(object, index, cipher, key.data(), false);
}

// ---- Parsing ----

// The value of each byte as a hex digit; anything else counts as 0.
constexpr auto kHexValues = [] {
  std::array<uint8_t, 256> values{};
  for (int c = '0'; c <= '9'; c++) values[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; c++) values[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; c++) values[c] = static_cast<uint8_t>(c - 'A' + 10);
  return values;
}();
int HexDigit(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// Reads a decimal number at p (optional sign), as the loader always has.
long ReadDecimal(const char *p, const char *end) {
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  long value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    if (value > 100000000L) return -1;  // absurd lengths are rejected
    value = value * 10 + (*p++ - '0');
  }
  return negative ? -value : value;
}

// Finds needle in [from, end). Its first byte opens every tag and occurs
// nowhere else in a body written here, so each candidate is found with memchr
// and compared once; the tag wanted is mostly the first one.
const char *Find(const char *from, const char *end, const char *needle) {
  const size_t n = strlen(needle);
  for (const char *p = from; p < end && static_cast<size_t>(end - p) >= n; ++p) {
    p = static_cast<const char *>(memchr(p, needle[0], static_cast<size_t>(end - p)));
    if (p == nullptr || static_cast<size_t>(end - p) < n) return nullptr;
    if (p[1] == needle[1] && memcmp(p, needle, n) == 0) return p;  // most candidates differ at once
  }
  return nullptr;
}

// The attributes of one block as parsed, before the object is made: values
// lie in one scratch buffer (wiped when it goes) that a block's text always
// outsizes, since every value's text is longer than the value. Blocks of
// common size need no allocation.
class Staged {
 public:
  explicit Staged(size_t text_length) {
    const size_t need = text_length + 16;
    if (need > sizeof(inline_bytes_)) {
      ok_ = heap_bytes_.Resize(need);
      bytes_ = heap_bytes_.data();
      capacity_ = need;
    }
  }
  ~Staged() {
    if (bytes_ == inline_bytes_) zyn::SecureZero(inline_bytes_, used_);
  }
  Staged(const Staged &) = delete;
  Staged &operator=(const Staged &) = delete;
  bool ok() const { return ok_; }

  // Room for length bytes of a new attribute of type; null when it does not fit.
  uint8_t *Add(CK_ATTRIBUTE_TYPE type, size_t length) {
    if (length > capacity_ - used_) return nullptr;
    uint8_t *at = bytes_ + used_;
    used_ += length;
    const CK_ATTRIBUTE attribute{type, at, length};
    if (count_ < kInlineCount) {
      inline_[count_] = attribute;
    } else {
      if (more_.empty()) more_.assign(inline_, inline_ + kInlineCount);
      more_.push_back(attribute);
    }
    count_++;
    return at;
  }
  const CK_ATTRIBUTE *data() const { return more_.empty() ? inline_ : more_.data(); }
  size_t count() const { return count_; }

 private:
  static constexpr size_t kInlineCount = 48;
  uint8_t inline_bytes_[2048];
  zyn::SecretBytes heap_bytes_;
  uint8_t *bytes_ = inline_bytes_;
  size_t capacity_ = sizeof(inline_bytes_);
  size_t used_ = 0;
  bool ok_ = true;
  CK_ATTRIBUTE inline_[kInlineCount];
  std::vector<CK_ATTRIBUTE> more_;
  size_t count_ = 0;
};

void AddNumber(Staged *staged, CK_ATTRIBUTE_TYPE type, uint64_t number) {
  if (uint8_t *at = staged->Add(type, sizeof(number))) memcpy(at, &number, sizeof(number));
}

// Parses one "<ATTR=...>" at attr (pointing at "<ATTR=") into staged. Returns
// the position after the value (or past the tag when the attribute is skipped).
const char *ParseAttribute(const char *attr, const char *end, Staged *staged) {
  const char *name = attr + 6;
  const char *skip = name;
  const char *colon = static_cast<const char *>(memchr(name, ':', static_cast<size_t>(end - name)));
  if (colon == nullptr) return skip;
  size_t name_len = static_cast<size_t>(colon - name);
  uint64_t type = 0;
  if (name_len >= 80 || !ValueFromName(NameTable::kAttributeType, name, name_len, &type)) return skip;
  const TemplateRow *row = CatalogueFindRow(type);
  if (row == nullptr) return skip;
  long text_len = ReadDecimal(colon + 1, end);
  if (text_len <= 0) return skip;
  const char *equals = static_cast<const char *>(memchr(colon, '=', static_cast<size_t>(end - colon)));
  if (equals == nullptr) return skip;
  const char *value = equals + 1;
  if (static_cast<size_t>(end - value) < static_cast<size_t>(text_len)) return skip;
  const char *after = value + text_len + 1;

  if (row->kind == ValueKind::kBool) {
    if (uint8_t *at = staged->Add(type, 1)) *at = value[0] == '1' ? 1 : 0;
    return after;
  }
  if (row->kind == ValueKind::kFlags || row->kind == ValueKind::kUlong) {
    uint64_t number = 0;
    if (end - value > 16 && value[16] == '>') {
      for (int i = 0; i < 16; ++i) number = number << 4 | static_cast<uint64_t>(HexDigit(value[i]));
    }
    AddNumber(staged, type, number);
    return after;
  }
  if (row->kind == ValueKind::kClass || row->kind == ValueKind::kKeyType) {
    uint64_t number = 0;
    NameTable table = row->kind == ValueKind::kClass ? NameTable::kObjectClass : NameTable::kKeyType;
    if (!ValueFromName(table, value, static_cast<size_t>(text_len), &number)) number = ~0ULL;
    AddNumber(staged, type, number);
    return after;
  }
  if (IsByteKind(row->kind)) {
    size_t count = static_cast<size_t>(text_len) / 2;
    if (count == 0) return after;
    uint8_t *bytes = staged->Add(type, count);
    if (bytes == nullptr) return after;
    for (size_t i = 0; i < count; ++i) {
      bytes[i] = static_cast<uint8_t>(HexDigit(value[2 * i]) << 4 | HexDigit(value[2 * i + 1]));
    }
    return after;
  }
  return skip;  // dates, mechanisms, arrays: no text form
}

}  // namespace

bool ProtectValue(const ProtectedValueCipher *cipher, const uint8_t key[32], bool encrypt, const uint8_t *in,
                  size_t in_len, uint8_t *out, size_t out_cap, size_t *out_len) {
  if (cipher == nullptr || key == nullptr || in == nullptr || out == nullptr || out_len == nullptr) return false;
  *out_len = 0;
  if (cipher->format_version <= 3) {
    if (cipher->guid == nullptr) return false;
    return CbcCrypt(cipher->ctx, key, cipher->guid, encrypt, in, in_len, out, out_cap, out_len);
  }
  // KW takes whole 8-byte blocks, at least two; anything else goes through KWP.
  // Unwrapping tries KW first, so every value KW could take reads as before.
  if (encrypt && in_len >= 16 && in_len % 8 == 0)
    return KeyWrap(cipher->ctx, key, kKeyWrap, true, in, in_len, out, out_cap, out_len);
  if (encrypt) return KeyWrap(cipher->ctx, key, kKeyWrapPadded, true, in, in_len, out, out_cap, out_len);
  if (KeyWrap(cipher->ctx, key, kKeyWrap, false, in, in_len, out, out_cap, out_len)) return true;
  return KeyWrap(cipher->ctx, key, kKeyWrapPadded, false, in, in_len, out, out_cap, out_len);
}

size_t AttributeText(const AttributeRecord *attribute, char *out) {
  if (attribute == nullptr || attribute->value == nullptr || attribute->length == 0) return 0;
  const CK_ULONG length = attribute->length;
  const TemplateRow *row = CatalogueFindRow(attribute->type);
  if (row == nullptr) return 0;
  const char *name = NameOf(NameTable::kAttributeType, attribute->type);
  const auto *bytes = static_cast<const uint8_t *>(attribute->value);
  switch (row->kind) {
    case ValueKind::kBool: return Put(out, 0, "<ATTR=%s:%d=%d>", name, 1, bytes[0]);
    case ValueKind::kFlags:
    case ValueKind::kUlong:
      return Put(out, 0, "<ATTR=%s:%ld=%016lx>", name, 16L, static_cast<unsigned long>(NumberOf(attribute)));
    case ValueKind::kClass:
    case ValueKind::kKeyType: {
      NameTable table = row->kind == ValueKind::kClass ? NameTable::kObjectClass : NameTable::kKeyType;
      const char *value_name = NameOf(table, NumberOf(attribute));
      return Put(out, 0, "<ATTR=%s:%ld=%s>", name, static_cast<long>(strlen(value_name)), value_name);
    }
    default: break;
  }
  if (!IsByteKind(row->kind)) return 0;
  size_t at = Put(out, 0, "<ATTR=%s:%ld=", name, static_cast<long>(2 * length));
  static const char kHex[] = "0123456789abcdef";
  for (CK_ULONG i = 0; i < length; ++i) {
    if (out != nullptr) {
      out[at] = kHex[bytes[i] >> 4];
      out[at + 1] = kHex[bytes[i] & 15];
    }
    at += 2;
  }
  if (out != nullptr) {
    out[at] = '>';
    out[at + 1] = '\0';
  }
  return at + 1;
}

size_t ObjectText(ObjectRecord *object, char *out) {
  if (object == nullptr) return 0;
  struct Walk {
    char *out;
    size_t at;
    size_t limit;  // writing pass: room left for attribute lines
    int lines;
    bool overflow;
  } walk{nullptr, 0, 0, 0, false};
  // First count the lines and their length, then write when asked.
  LListVisit(
      &object->attributes,
      [](void *item, void *arg) {
        auto *w = static_cast<Walk *>(arg);
        size_t n = AttributeText(static_cast<AttributeRecord *>(item), nullptr);
        if (n != 0) {
          w->at += n + 1;
          w->lines++;
        }
        return true;
      },
      &walk);
  if (walk.lines == 0) return 0;
  size_t header = Put(nullptr, 0, "<OBJ attrs=%04d>\n", walk.lines);
  size_t total = header + walk.at + strlen("</OBJ>\n");
  if (out == nullptr) return total;
  // Writing pass, bounded by the measured size: an attribute changed by
  // another thread in between can make the text wrong, never overrun out.
  walk.out = out;
  walk.limit = header + walk.at;
  walk.at = Put(out, 0, "<OBJ attrs=%04d>\n", walk.lines);
  LListVisit(
      &object->attributes,
      [](void *item, void *arg) {
        auto *w = static_cast<Walk *>(arg);
        auto *attribute = static_cast<AttributeRecord *>(item);
        size_t n = AttributeText(attribute, nullptr);
        if (n == 0) return true;
        if (w->at + n + 1 > w->limit) {
          w->overflow = true;
          return false;
        }
        if (AttributeText(attribute, w->out + w->at) != n) {
          w->overflow = true;
          return false;
        }
        w->at += n;
        w->out[w->at++] = '\n';
        return true;
      },
      &walk);
  if (walk.overflow || walk.at != walk.limit) return 0;
  memcpy(out + walk.at, "</OBJ>\n", 8);
  return total;
}

void SplitTokenObjectBlocks(const char *body, size_t length, void (*visit)(const char *block, size_t len, void *arg),
                            void *arg) {
  if (body == nullptr || visit == nullptr) return;
  const char *end = body + length;
  const char *tag = Find(body, end, "<OBJ attrs=");
  while (tag != nullptr) {
    const char *next = Find(tag + 11, end, "<OBJ attrs=");
    const char *block_end = next != nullptr ? next : end;
    visit(tag, static_cast<size_t>(block_end - tag), arg);
    tag = next;
  }
}

ObjectRecord *ParseTokenObjectBlock(const char *block, size_t length, const ProtectedValueCipher *cipher,
                                    ObjectArena *arena) {
  if (block == nullptr || length < 11 || length > SIZE_MAX - 2) return nullptr;
  // The format expects a newline after the text: a block that ends in one (as
  // every written block does) is read where it is, any other from a copy.
  zyn::SecretBytes buffer;
  const char *text = block;
  const char *end = block + length;
  if (block[length - 1] != '\n') {
    if (!buffer.Resize(length + 2)) return nullptr;
    memcpy(buffer.data(), block, length);
    buffer.data()[length] = '\n';
    text = reinterpret_cast<const char *>(buffer.data());
    end = text + length + 1;
  }
  long count = ReadDecimal(text + 11, end);
  const char *pos = text + 16;
  if (count <= 0 || pos >= end) return nullptr;
  Staged staged(static_cast<size_t>(end - text));
  if (!staged.ok()) return nullptr;
  for (long i = 0; i < count && pos < end; ++i) {
    // A parsed attribute ends right before its newline.
    const char *newline =
        *pos == '\n' ? pos : static_cast<const char *>(memchr(pos, '\n', static_cast<size_t>(end - pos)));
    if (newline == nullptr) break;
    // A written block has each tag right after the newline.
    const bool next = end - newline > 6 && memcmp(newline + 1, "<ATTR=", 6) == 0;
    const char *attr = next ? newline + 1 : Find(newline, end, "<ATTR=");
    if (attr == nullptr) break;
    pos = ParseAttribute(attr, end, &staged);
  }
  if (staged.count() == 0) return nullptr;
  // One allocation for the object, with room for the short defaults below.
  ObjectRecord *object = ObjectNewWith(staged.data(), staged.count(), kDefaultsRoom, arena);
  if (object == nullptr) return nullptr;
  // The defaults of attributes saved without them come after decryption:
  // which values were encrypted followed the attributes as saved. Nobody
  // else reaches the object yet; one read lock serves every read before.
  LListReadLock(&object->attributes);
  const int index = ObjectTemplateIndex(object);
  const bool decrypted = !IsProtectedTokenObject(object) || DecryptInPlace(object, index, cipher);
  LListReadUnlock(&object->attributes);
  if (!decrypted || CompleteObjectAs(object, index, ObjectOrigin::kStored) != CKR_OK) {
    ObjectRelease(object);
    return nullptr;
  }
  return object;
}

bool TokenObjectBlock(ObjectRecord *object, const ProtectedValueCipher *cipher, std::string *out) {
  if (object == nullptr || out == nullptr) return false;
  out->clear();
  ObjectRecord *source = object;
  ObjectRecord *copy = nullptr;
  if (IsProtectedTokenObject(object)) {
    copy = EncryptedCopy(object, cipher);
    if (copy == nullptr) return false;
    source = copy;
  }
  bool ok = true;
  size_t length = ObjectText(source, nullptr);
  if (length != 0) {
    zyn::SecretBytes text(length + 1);
    ok = text.data() != nullptr && ObjectText(source, reinterpret_cast<char *>(text.data())) == length;
    if (ok) out->assign(reinterpret_cast<const char *>(text.data()), length);
  }
  if (copy != nullptr) ObjectRelease(copy);
  return ok;
}

uint64_t ParseTokenObjects(const char *body, size_t length, LListRoot *token_objects,
                           const ProtectedValueCipher *cipher) {
  if (body == nullptr || length == 0 || token_objects == nullptr) return 0;
  struct Parse {
    LListRoot *list;
    const ProtectedValueCipher *cipher;
    uint64_t loaded;
  } parse{token_objects, cipher, 0};
  SplitTokenObjectBlocks(
      body, length,
      [](const char *block, size_t len, void *arg) {
        auto *p = static_cast<Parse *>(arg);
        ObjectRecord *object = ParseTokenObjectBlock(block, len, p->cipher);
        if (object == nullptr) return;
        LListAppend(p->list, object);
        p->loaded++;
      },
      &parse);
  return parse.loaded;
}
