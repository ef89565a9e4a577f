// Token object lists as text: each object's text form, and a keystore body
// saved the way the keystore saves it. For code linked from the token's
// object libraries.
#pragma once

#include <cstdint>
#include <string>

#include "objects/object_text.h"

// The text of each object of the list, in list order, run together.
inline std::string ObjectListText(LListRoot *list) {
  std::string all;
  LListVisit(
      list,
      [](void *item, void *arg) {
        auto *object = static_cast<ObjectRecord *>(item);
        std::string text(ObjectText(object, nullptr) + 1, '\0');
        text.resize(ObjectText(object, text.data()));
        *static_cast<std::string *>(arg) += text;
        return true;
      },
      &all);
  return all;
}

// Saves the list as the keystore does: each object's block, in list order.
// *count (when given) is set to the number of blocks written.
inline std::string SaveObjectList(LListRoot *list, const ProtectedValueCipher *cipher, uint64_t *count = nullptr) {
  struct Body {
    const ProtectedValueCipher *cipher;
    std::string text;
    uint64_t count;
  } body{cipher, {}, 0};
  LListVisit(
      list,
      [](void *item, void *arg) {
        auto *b = static_cast<Body *>(arg);
        std::string block;
        if (TokenObjectBlock(static_cast<ObjectRecord *>(item), b->cipher, &block) && !block.empty()) {
          b->text += block;
          b->count++;
        }
        return true;
      },
      &body);
  if (count != nullptr) *count = body.count;
  return body.text;
}
