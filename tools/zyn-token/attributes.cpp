/*
 * Builds PKCS#11 templates and reads objects back through the function list of a loaded module.
 * Add copies each value and points a CK_ATTRIBUTE at the copy, so a template is usable only while
 * its list lives. ReadUlong and ReadBool build on ReadAttribute and treat a value of unexpected
 * size as absent.
 */
#include "attributes.h"

#include <string.h>

#include "secure.h"

AttributeList::~AttributeList() {
  for (std::vector<uint8_t> &v : values_) zyn::SecureZero(v.data(), v.size());
}

void AttributeList::Add(CK_ATTRIBUTE_TYPE type, const void *value, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(value);
  values_.emplace_back(p, p + len);
  attributes_.push_back({type, values_.back().data(), static_cast<CK_ULONG>(len)});
}

bool ReadAttribute(CK_FUNCTION_LIST &p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   std::vector<uint8_t> *value) {
  // The first call, with a null pointer, asks only for the length; the second fills a buffer of
  // that size.
  CK_ATTRIBUTE a = {type, nullptr, 0};
  if (p11.C_GetAttributeValue(session, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return false;
  }
  value->assign(a.ulValueLen, 0);
  a.pValue = value->data();
  return p11.C_GetAttributeValue(session, object, &a, 1) == CKR_OK;
}

CK_ULONG ReadUlong(CK_FUNCTION_LIST &p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   CK_ULONG fallback) {
  std::vector<uint8_t> v;
  if (!ReadAttribute(p11, session, object, type, &v) || v.size() != sizeof(CK_ULONG)) return fallback;
  CK_ULONG out;
  memcpy(&out, v.data(), sizeof(out));
  return out;
}

bool ReadBool(CK_FUNCTION_LIST &p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  std::vector<uint8_t> v;
  return ReadAttribute(p11, session, object, type, &v) && v.size() == 1 && v[0] != 0;
}

std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST &p11, CK_SESSION_HANDLE session, AttributeList &match) {
  Check(p11.C_FindObjectsInit(session, match.data(), match.size()), "C_FindObjectsInit");
  std::vector<CK_OBJECT_HANDLE> found;
  CK_OBJECT_HANDLE batch[64];
  CK_ULONG n = 0;
  CK_RV rv;
  // Handles come in batches until one is empty: 130 matches arrive as 64, 64, 2 and 0.
  while ((rv = p11.C_FindObjects(session, batch, 64, &n)) == CKR_OK && n > 0)
    found.insert(found.end(), batch, batch + n);
  // The search is closed before rv is checked, so a failed C_FindObjects does not leave it open.
  p11.C_FindObjectsFinal(session);
  Check(rv, "C_FindObjects");
  return found;
}
