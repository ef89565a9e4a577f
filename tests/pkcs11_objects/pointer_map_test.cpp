// The flat pointer map behind the keystore's object places, checked against
// std::unordered_map through random inserts, replacements, erasures, clears
// and growth, with keys that collide in the low bits as aligned records do.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "token/pointer_map.h"

namespace {

// The payload for each key. The checks compare only at, which holds the step that last set the
// key, so a value left over from an earlier Set shows up as a mismatch.
struct Place {
  uint64_t at;
  uint64_t len;
};

TEST(PointerMap, AgreesWithAReferenceMap) {
  PointerMap<char, Place> map;
  std::unordered_map<const char *, uint64_t> expected;
  // The fixed seed makes every run replay the same operations, so a failure can be reproduced.
  std::mt19937_64 random(7);
  // Only 3000 distinct keys exist for 20000 steps a round, so replacements and erasures of present
  // keys are frequent.
  auto key = [&] { return reinterpret_cast<const char *>(uintptr_t{0x7f0000000000} + (random() % 3000) * 64); };
  // Checks both directions: ForEach may yield only expected keys, and Find must reach every
  // expected key. An ASSERT here leaves just its own lambda, not the test.
  auto agree = [&] {
    ASSERT_EQ(expected.size(), map.Size());
    size_t visited = 0;
    map.ForEach([&](const char *k, Place &p) {
      visited++;
      ASSERT_EQ(1u, expected.count(k));
      EXPECT_EQ(expected[k], p.at);
    });
    EXPECT_EQ(expected.size(), visited);
    for (const auto &[k, at] : expected) {
      Place *p = map.Find(k);
      ASSERT_NE(nullptr, p);
      EXPECT_EQ(at, p->at);
    }
  };
  for (int round = 0; round < 6; round++) {
    for (int i = 0; i < 20000; i++) {
      const char *k = key();
      const uint64_t op = random() % 10;
      if (op < 6) {
        map.Set(k, Place{static_cast<uint64_t>(i), 1});
        expected[k] = static_cast<uint64_t>(i);
      } else if (op < 9) {
        map.Erase(k);
        expected.erase(k);
      } else {
        EXPECT_EQ(expected.count(k) != 0, map.Find(k) != nullptr);
      }
    }
    agree();
    map.EraseIf([](const char *, const Place &p) { return p.at % 3 == 0; });
    std::erase_if(expected, [](const auto &entry) { return entry.second % 3 == 0; });
    agree();
    // Even rounds keep their survivors, so the next round starts on a filled map.
    if (round % 2 == 1) {
      map.Clear();
      expected.clear();
      EXPECT_EQ(nullptr, map.Find(key()));
      agree();
    }
  }
  map.Clear();
  map.Reserve(5000);
  // Keys start at 64, so none is null.
  for (uint64_t i = 0; i < 5000; i++) map.Set(reinterpret_cast<const char *>(i * 64 + 64), Place{i, 0});
  EXPECT_EQ(5000u, map.Size());
  EXPECT_EQ(4999u, map.Find(reinterpret_cast<const char *>(5000 * 64))->at);
  EXPECT_EQ(nullptr, map.Find(nullptr));
}

}  // namespace
