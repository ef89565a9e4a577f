/*
 * Keeps PKCS#11 names and numeric values in static tables and translates between them in both
 * directions. One preparation step sorts each table by value and then builds a hash index over its
 * names. ValueName then binary-searches the sorted rows, while ValueFromName probes the index.
 * Both run the preparation themselves before they touch a table, so callers need no set-up call.
 * After that step nothing here writes to the rows or the indexes, which is why lookups take no
 * lock.
 */
#include "objects/value_names.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

// The name tables are laid out by hand.
// clang-format off
#define ZYN_NAMED(constant) {#constant, constant}
// Takes the code without its prefix, so the stored name has none while the value still comes from
// the full constant: ZYN_RV_NAMED(OK) becomes {"OK", CKR_OK}. The preprocessor does not expand an
// argument next to # or ##, so the text is the spelling written in the table.
#define ZYN_RV_NAMED(code) {#code, CKR_##code}

// Not const, because SortAll reorders the rows in place. The order written here therefore has no
// effect on lookups, and a new row may go anywhere as long as the count asserted below is raised
// with it.
ValueNameRow kAttributeTypes[] = {
    ZYN_NAMED(CKA_CLASS), ZYN_NAMED(CKA_TOKEN), ZYN_NAMED(CKA_PRIVATE), ZYN_NAMED(CKA_LABEL),
    ZYN_NAMED(CKA_APPLICATION), ZYN_NAMED(CKA_VALUE), ZYN_NAMED(CKA_OBJECT_ID),
    ZYN_NAMED(CKA_CERTIFICATE_TYPE), ZYN_NAMED(CKA_ISSUER), ZYN_NAMED(CKA_SERIAL_NUMBER),
    ZYN_NAMED(CKA_AC_ISSUER), ZYN_NAMED(CKA_OWNER), ZYN_NAMED(CKA_ATTR_TYPES), ZYN_NAMED(CKA_TRUSTED),
    ZYN_NAMED(CKA_CERTIFICATE_CATEGORY), ZYN_NAMED(CKA_JAVA_MIDP_SECURITY_DOMAIN), ZYN_NAMED(CKA_URL),
    ZYN_NAMED(CKA_HASH_OF_SUBJECT_PUBLIC_KEY), ZYN_NAMED(CKA_HASH_OF_ISSUER_PUBLIC_KEY),
    ZYN_NAMED(CKA_CHECK_VALUE), ZYN_NAMED(CKA_KEY_TYPE), ZYN_NAMED(CKA_SUBJECT), ZYN_NAMED(CKA_ID),
    ZYN_NAMED(CKA_SENSITIVE), ZYN_NAMED(CKA_ENCRYPT), ZYN_NAMED(CKA_DECRYPT), ZYN_NAMED(CKA_WRAP),
    ZYN_NAMED(CKA_UNWRAP), ZYN_NAMED(CKA_SIGN), ZYN_NAMED(CKA_SIGN_RECOVER), ZYN_NAMED(CKA_VERIFY),
    ZYN_NAMED(CKA_VERIFY_RECOVER), ZYN_NAMED(CKA_DERIVE), ZYN_NAMED(CKA_START_DATE),
    ZYN_NAMED(CKA_END_DATE), ZYN_NAMED(CKA_MODULUS), ZYN_NAMED(CKA_MODULUS_BITS),
    ZYN_NAMED(CKA_PUBLIC_EXPONENT), ZYN_NAMED(CKA_PRIVATE_EXPONENT), ZYN_NAMED(CKA_PRIME_1),
    ZYN_NAMED(CKA_PRIME_2), ZYN_NAMED(CKA_EXPONENT_1), ZYN_NAMED(CKA_EXPONENT_2),
    ZYN_NAMED(CKA_COEFFICIENT), ZYN_NAMED(CKA_PRIME), ZYN_NAMED(CKA_SUBPRIME), ZYN_NAMED(CKA_BASE),
    ZYN_NAMED(CKA_PRIME_BITS), ZYN_NAMED(CKA_SUBPRIME_BITS), ZYN_NAMED(CKA_VALUE_BITS),
    ZYN_NAMED(CKA_VALUE_LEN), ZYN_NAMED(CKA_EXTRACTABLE), ZYN_NAMED(CKA_LOCAL),
    ZYN_NAMED(CKA_NEVER_EXTRACTABLE), ZYN_NAMED(CKA_ALWAYS_SENSITIVE), ZYN_NAMED(CKA_KEY_GEN_MECHANISM),
    ZYN_NAMED(CKA_MODIFIABLE), ZYN_NAMED(CKA_EC_PARAMS), ZYN_NAMED(CKA_EC_POINT),
    ZYN_NAMED(CKA_SECONDARY_AUTH), ZYN_NAMED(CKA_AUTH_PIN_FLAGS), ZYN_NAMED(CKA_ALWAYS_AUTHENTICATE),
    ZYN_NAMED(CKA_WRAP_WITH_TRUSTED), ZYN_NAMED(CKA_WRAP_TEMPLATE), ZYN_NAMED(CKA_UNWRAP_TEMPLATE),
    ZYN_NAMED(CKA_HW_FEATURE_TYPE), ZYN_NAMED(CKA_RESET_ON_INIT), ZYN_NAMED(CKA_HAS_RESET),
    ZYN_NAMED(CKA_PIXEL_X), ZYN_NAMED(CKA_PIXEL_Y), ZYN_NAMED(CKA_RESOLUTION), ZYN_NAMED(CKA_CHAR_ROWS),
    ZYN_NAMED(CKA_CHAR_COLUMNS), ZYN_NAMED(CKA_COLOR), ZYN_NAMED(CKA_BITS_PER_PIXEL),
    ZYN_NAMED(CKA_CHAR_SETS), ZYN_NAMED(CKA_ENCODING_METHODS), ZYN_NAMED(CKA_MIME_TYPES),
    ZYN_NAMED(CKA_MECHANISM_TYPE), ZYN_NAMED(CKA_REQUIRED_CMS_ATTRIBUTES),
    ZYN_NAMED(CKA_DEFAULT_CMS_ATTRIBUTES), ZYN_NAMED(CKA_SUPPORTED_CMS_ATTRIBUTES),
    ZYN_NAMED(CKA_ALLOWED_MECHANISMS),
};

ValueNameRow kObjectClasses[] = {
    ZYN_NAMED(CKO_DATA),       ZYN_NAMED(CKO_CERTIFICATE), ZYN_NAMED(CKO_PUBLIC_KEY),
    ZYN_NAMED(CKO_PRIVATE_KEY), ZYN_NAMED(CKO_SECRET_KEY),  ZYN_NAMED(CKO_HW_FEATURE),
    ZYN_NAMED(CKO_DOMAIN_PARAMETERS),
};

ValueNameRow kKeyTypes[] = {
    ZYN_NAMED(CKK_RSA),     ZYN_NAMED(CKK_DSA),      ZYN_NAMED(CKK_DH),       ZYN_NAMED(CKK_EC),
    ZYN_NAMED(CKK_X9_42_DH), ZYN_NAMED(CKK_GENERIC_SECRET), ZYN_NAMED(CKK_RC2), ZYN_NAMED(CKK_RC4),
    ZYN_NAMED(CKK_DES),     ZYN_NAMED(CKK_DES2),     ZYN_NAMED(CKK_DES3),     ZYN_NAMED(CKK_CAST),
    ZYN_NAMED(CKK_CAST3),   ZYN_NAMED(CKK_CAST128),  ZYN_NAMED(CKK_RC5),      ZYN_NAMED(CKK_IDEA),
    ZYN_NAMED(CKK_SKIPJACK), ZYN_NAMED(CKK_BATON),   ZYN_NAMED(CKK_JUNIPER),  ZYN_NAMED(CKK_CDMF),
    ZYN_NAMED(CKK_AES),     ZYN_NAMED(CKK_BLOWFISH), ZYN_NAMED(CKK_TWOFISH),  ZYN_NAMED(CKK_CAMELLIA),
    ZYN_NAMED(CKK_ARIA),
};

// Text that is looked up in this table must also lack the "CKR_" prefix; "CKR_OK" matches no row.
ValueNameRow kReturnCodes[] = {
    ZYN_RV_NAMED(OK), ZYN_RV_NAMED(CANCEL), ZYN_RV_NAMED(HOST_MEMORY), ZYN_RV_NAMED(SLOT_ID_INVALID),
    ZYN_RV_NAMED(GENERAL_ERROR), ZYN_RV_NAMED(FUNCTION_FAILED), ZYN_RV_NAMED(ARGUMENTS_BAD),
    ZYN_RV_NAMED(NO_EVENT), ZYN_RV_NAMED(NEED_TO_CREATE_THREADS), ZYN_RV_NAMED(CANT_LOCK),
    ZYN_RV_NAMED(ATTRIBUTE_READ_ONLY), ZYN_RV_NAMED(ATTRIBUTE_SENSITIVE), ZYN_RV_NAMED(ATTRIBUTE_TYPE_INVALID),
    ZYN_RV_NAMED(ATTRIBUTE_VALUE_INVALID), ZYN_RV_NAMED(DATA_INVALID), ZYN_RV_NAMED(DATA_LEN_RANGE),
    ZYN_RV_NAMED(DEVICE_ERROR), ZYN_RV_NAMED(DEVICE_MEMORY), ZYN_RV_NAMED(DEVICE_REMOVED),
    ZYN_RV_NAMED(ENCRYPTED_DATA_INVALID), ZYN_RV_NAMED(ENCRYPTED_DATA_LEN_RANGE),
    ZYN_RV_NAMED(FUNCTION_CANCELED), ZYN_RV_NAMED(FUNCTION_NOT_PARALLEL), ZYN_RV_NAMED(FUNCTION_NOT_SUPPORTED),
    ZYN_RV_NAMED(KEY_HANDLE_INVALID), ZYN_RV_NAMED(KEY_SIZE_RANGE), ZYN_RV_NAMED(KEY_TYPE_INCONSISTENT),
    ZYN_RV_NAMED(KEY_NOT_NEEDED), ZYN_RV_NAMED(KEY_CHANGED), ZYN_RV_NAMED(KEY_NEEDED),
    ZYN_RV_NAMED(KEY_INDIGESTIBLE), ZYN_RV_NAMED(KEY_FUNCTION_NOT_PERMITTED), ZYN_RV_NAMED(KEY_NOT_WRAPPABLE),
    ZYN_RV_NAMED(KEY_UNEXTRACTABLE), ZYN_RV_NAMED(MECHANISM_INVALID), ZYN_RV_NAMED(MECHANISM_PARAM_INVALID),
    ZYN_RV_NAMED(OBJECT_HANDLE_INVALID), ZYN_RV_NAMED(OPERATION_ACTIVE), ZYN_RV_NAMED(OPERATION_NOT_INITIALIZED),
    ZYN_RV_NAMED(PIN_INCORRECT), ZYN_RV_NAMED(PIN_INVALID), ZYN_RV_NAMED(PIN_LEN_RANGE),
    ZYN_RV_NAMED(PIN_EXPIRED), ZYN_RV_NAMED(PIN_LOCKED), ZYN_RV_NAMED(SESSION_CLOSED),
    ZYN_RV_NAMED(SESSION_COUNT), ZYN_RV_NAMED(SESSION_HANDLE_INVALID),
    ZYN_RV_NAMED(SESSION_PARALLEL_NOT_SUPPORTED), ZYN_RV_NAMED(SESSION_READ_ONLY), ZYN_RV_NAMED(SESSION_EXISTS),
    ZYN_RV_NAMED(SESSION_READ_ONLY_EXISTS), ZYN_RV_NAMED(SESSION_READ_WRITE_SO_EXISTS),
    ZYN_RV_NAMED(SIGNATURE_INVALID), ZYN_RV_NAMED(SIGNATURE_LEN_RANGE), ZYN_RV_NAMED(TEMPLATE_INCOMPLETE),
    ZYN_RV_NAMED(TEMPLATE_INCONSISTENT), ZYN_RV_NAMED(TOKEN_NOT_PRESENT), ZYN_RV_NAMED(TOKEN_NOT_RECOGNIZED),
    ZYN_RV_NAMED(TOKEN_WRITE_PROTECTED), ZYN_RV_NAMED(UNWRAPPING_KEY_HANDLE_INVALID),
    ZYN_RV_NAMED(UNWRAPPING_KEY_SIZE_RANGE), ZYN_RV_NAMED(UNWRAPPING_KEY_TYPE_INCONSISTENT),
    ZYN_RV_NAMED(USER_ALREADY_LOGGED_IN), ZYN_RV_NAMED(USER_NOT_LOGGED_IN), ZYN_RV_NAMED(USER_PIN_NOT_INITIALIZED),
    ZYN_RV_NAMED(USER_TYPE_INVALID), ZYN_RV_NAMED(USER_ANOTHER_ALREADY_LOGGED_IN),
    ZYN_RV_NAMED(USER_TOO_MANY_TYPES), ZYN_RV_NAMED(WRAPPED_KEY_INVALID), ZYN_RV_NAMED(WRAPPED_KEY_LEN_RANGE),
    ZYN_RV_NAMED(WRAPPING_KEY_HANDLE_INVALID), ZYN_RV_NAMED(WRAPPING_KEY_SIZE_RANGE),
    ZYN_RV_NAMED(WRAPPING_KEY_TYPE_INCONSISTENT), ZYN_RV_NAMED(RANDOM_SEED_NOT_SUPPORTED),
    ZYN_RV_NAMED(RANDOM_NO_RNG), ZYN_RV_NAMED(DOMAIN_PARAMS_INVALID), ZYN_RV_NAMED(BUFFER_TOO_SMALL),
    ZYN_RV_NAMED(SAVED_STATE_INVALID), ZYN_RV_NAMED(INFORMATION_SENSITIVE), ZYN_RV_NAMED(STATE_UNSAVEABLE),
    ZYN_RV_NAMED(CRYPTOKI_NOT_INITIALIZED), ZYN_RV_NAMED(CRYPTOKI_ALREADY_INITIALIZED), ZYN_RV_NAMED(MUTEX_BAD),
    ZYN_RV_NAMED(MUTEX_NOT_LOCKED), ZYN_RV_NAMED(FUNCTION_REJECTED), ZYN_RV_NAMED(VENDOR_DEFINED),
};

#undef ZYN_NAMED
#undef ZYN_RV_NAMED
// clang-format on

static_assert(std::size(kAttributeTypes) == 83);
// The sizes are pinned because the set of named values is part of the file formats that use these
// tables. Adding or dropping a row stops the build until the number here is changed on purpose.
static_assert(std::size(kObjectClasses) == 7);
static_assert(std::size(kKeyTypes) == 25);
static_assert(std::size(kReturnCodes) == 86);

// A view of one table. The row pointer is writable only because SortAll sorts through it.
struct Table {
  ValueNameRow *rows;
  size_t count;
};

Table TableOf(NameTable table) {
  switch (table) {
    case NameTable::kAttributeType: return {kAttributeTypes, std::size(kAttributeTypes)};
    case NameTable::kObjectClass: return {kObjectClasses, std::size(kObjectClasses)};
    case NameTable::kKeyType: return {kKeyTypes, std::size(kKeyTypes)};
    case NameTable::kReturnCode: return {kReturnCodes, std::size(kReturnCodes)};
  }
  // A value outside the enumeration gives an empty range, so ValueName finds nothing and returns
  // null instead of reading a wrong table.
  return {nullptr, 0};
}

std::once_flag sorted_once;

// Each table's names to their values (the first row of a name wins), so a
// keystore load finds every attribute name without scanning the table: open
// addressing, at most half full, so a lookup is a hash and a probe
// or two. Lives as long as the process.
class NameIndex {
 public:
  // The slot count is a power of two so that masking can replace a division, and at least twice
  // the row count so that free slots always remain. For 83 rows it doubles from 16 up to 256, for
  // 25 rows up to 64, and 7 rows stay at 16.
  void Build(const ValueNameRow *rows, size_t count) {
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    for (size_t i = 0; i < count; ++i) {
      const std::string_view name(rows[i].name);
      size_t at = Hash(name) & mask_;
      while (slots_[at].name.data() != nullptr && slots_[at].name != name) at = (at + 1) & mask_;
      // The probe stops at a free slot or at an equal name. An equal name is left as it is, and
      // since the rows arrive sorted by value, a repeated name would keep its lowest value.
      if (slots_[at].name.data() == nullptr) slots_[at] = Slot{name, rows[i].value};
    }
  }
  // Probes from the hashed slot until the name or a free slot turns up. The loop has no other end,
  // so it relies on Build leaving at least half the slots free. On a miss *value is not written.
  bool Find(std::string_view name, uint64_t *value) const {
    for (size_t at = Hash(name) & mask_;; at = (at + 1) & mask_) {
      const Slot &slot = slots_[at];
      // A null data pointer marks a free slot. Stored names point at string literals, so their
      // data pointer is never null.
      if (slot.name.data() == nullptr) return false;
      if (slot.name == name) {
        *value = slot.value;
        return true;
      }
    }
  }

 private:
  struct Slot {
    std::string_view name;
    uint64_t value = 0;
  };
  // The first and the last eight bytes and the length: names of one table
  // share a prefix ("CKA_") but rarely both ends; the probe settles the rest.
  static size_t Hash(std::string_view name) {
    const size_t n = name.size();
    uint64_t first = 0, last = 0;
    // For 8 to 15 characters the two reads overlap, which is harmless: "CKA_CLASS" gives
    // "CKA_CLAS" and "KA_CLASS". Shorter names such as "OK" fill only part of the first word and
    // leave the last one zero, so no byte outside the name is read.
    if (n >= 8) {
      memcpy(&first, name.data(), 8);
      memcpy(&last, name.data() + n - 8, 8);
    } else {
      memcpy(&first, name.data(), n);
    }
    uint64_t h = first * 0x9E3779B97F4A7C15ULL ^ last * 0xC2B2AE3D27D4EB4FULL ^ n;
    // The mask keeps only low bits, and the low bits of a product depend only on the low bits of
    // its factors. Folding the upper bits down lets the other characters influence the slot as
    // well.
    return static_cast<size_t>(h ^ (h >> 29));
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};
// Indexed by the numeric value of NameTable and filled by SortAll.
NameIndex *name_indexes = nullptr;

void SortAll() {
  // The 4 is the number of NameTable enumerators. A new table needs this size, the list below, the
  // case in TableOf and the bound in ValueFromName changed together.
  name_indexes = new NameIndex[4];
  for (NameTable t :
       {NameTable::kAttributeType, NameTable::kObjectClass, NameTable::kKeyType, NameTable::kReturnCode}) {
    Table table = TableOf(t);
    // The binary search in ValueName depends on this order. The indexes are built afterwards and
    // copy each name and value, so they hold no pointer into the rows.
    std::sort(table.rows, table.rows + table.count,
              [](const ValueNameRow &a, const ValueNameRow &b) { return a.value < b.value; });
    name_indexes[static_cast<size_t>(t)].Build(table.rows, table.count);
  }
}

std::atomic<bool> prepared{false};

}  // namespace

// The tables are sorted once; every later call sees that with one load.
void ValueNamesPrepare() {
  // The acquire load pairs with the release store below: a thread that reads true also sees the
  // sorted rows and the finished indexes.
  if (prepared.load(std::memory_order_acquire)) return;
  // Threads that arrive together wait here until one of them has finished the sort, so none can
  // search a half-sorted table.
  std::call_once(sorted_once, SortAll);
  prepared.store(true, std::memory_order_release);
}

// The returned name is a string literal, so it stays valid for the life of the process and must
// not be freed.
const char *ValueName(NameTable table, uint64_t value) {
  ValueNamesPrepare();
  Table t = TableOf(table);
  const ValueNameRow *end = t.rows + t.count;
  const ValueNameRow *begin = t.rows;
  const ValueNameRow *row =
      std::lower_bound(begin, end, value, [](const ValueNameRow &r, uint64_t v) { return r.value < v; });
  // The search yields the first row whose value is not smaller, which may be the end or a larger
  // value. For object class 7 it runs past CKO_DOMAIN_PARAMETERS (6) to the end, and the answer is
  // null.
  return row != end && row->value == value ? row->name : nullptr;
}

// The length is explicit, so the name may be a piece of a larger text without a terminator. The
// comparison is exact, including case, and a zero length matches no row.
bool ValueFromName(NameTable table, const char *name, size_t len, uint64_t *value) {
  if (name == nullptr || value == nullptr) return false;
  ValueNamesPrepare();
  if (static_cast<size_t>(table) >= 4) return false;
  return name_indexes[static_cast<size_t>(table)].Find(std::string_view(name, len), value);
}

// Returns the live table, not a copy. The count pointer may be null when the caller does not need
// it.
const ValueNameRow *ValueNameRows(NameTable table, size_t *count) {
  ValueNamesPrepare();
  Table t = TableOf(table);
  if (count != nullptr) *count = t.count;
  return t.rows;
}
