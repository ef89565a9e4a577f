// Attribute lists for C_CreateObject and C_FindObjectsInit whose values the
// list owns; every value is wiped when the list goes, private key parts
// included.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "token.h"

class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList &) = delete;
  AttributeList &operator=(const AttributeList &) = delete;
  ~AttributeList();

  void Add(CK_ATTRIBUTE_TYPE type, const void *value, size_t len);
  void Add(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t> &value) { Add(type, value.data(), value.size()); }
  void Add(CK_ATTRIBUTE_TYPE type, const std::string &value) { Add(type, value.data(), value.size()); }
  void AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { Add(type, &value, sizeof(value)); }
  void AddBool(CK_ATTRIBUTE_TYPE type, bool value) {
    CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    Add(type, &b, 1);
  }

  CK_ATTRIBUTE *data() { return attributes_.data(); }
  CK_ULONG size() const { return attributes_.size(); }

 private:
  std::deque<std::vector<uint8_t>> values_;  // stable addresses for the pointers below
  std::vector<CK_ATTRIBUTE> attributes_;
};

// ReadAttribute gets one attribute's value; false when the object has none
// or does not reveal it (sensitive values).
bool ReadAttribute(CK_FUNCTION_LIST &p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   std::vector<uint8_t> *value);

// ReadUlong and ReadBool read a number or a boolean, with fallback when absent.
CK_ULONG ReadUlong(CK_FUNCTION_LIST &p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   CK_ULONG fallback);
bool ReadBool(CK_FUNCTION_LIST &p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

// FindObjects returns every object that matches the template.
std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST &p11, CK_SESSION_HANDLE session, AttributeList &match);
