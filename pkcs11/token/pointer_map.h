// PointerMap: a map from pointers to small plain values in one flat,
// open-addressed table. Clear costs nothing however many entries there are
// (a logout forgets the places of thousands of objects at once), and neither
// inserting nor erasing allocates once the table has grown. Keys are compared,
// never followed, so a key may name memory freed since.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>
#include <vector>

template <typename Key, typename Value>
class PointerMap {
  static_assert(std::is_trivially_copyable_v<Value>, "values are copied as bytes");

 public:
  // The value of key, or null.
  Value *Find(const Key *key) {
    if (entries_.empty()) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & Mask()) {
      Entry &e = entries_[i];
      if (!Used(e)) return nullptr;
      if (e.key == key) return &e.value;
    }
  }

  // Stores value for key, replacing the one it had.
  void Set(const Key *key, const Value &value) {
    if (Value *held = Find(key)) {
      *held = value;
      return;
    }
    if ((occupied_ + 1) * 2 > entries_.size()) Grow(size_ + 1);
    size_t i = Home(key);
    while (Used(entries_[i]) && entries_[i].key != Removed()) i = (i + 1) & Mask();
    if (!Used(entries_[i])) occupied_++;
    entries_[i] = Entry{key, epoch_, value};
    size_++;
  }

  void Erase(const Key *key) {
    Value *held = Find(key);
    if (held == nullptr) return;
    Entry *e = reinterpret_cast<Entry *>(reinterpret_cast<char *>(held) - offsetof(Entry, value));
    e->key = Removed();  // stays occupied, so the probes of other keys go on past it
    size_--;
  }

  // Forgets every entry at once; the table keeps its room.
  void Clear() {
    size_ = occupied_ = 0;
    if (++epoch_ == 0) {  // the count came round: old entries could look current again
      for (Entry &e : entries_) e.epoch = 0;
      epoch_ = 1;
    }
  }

  // Makes room for count entries without growing again.
  void Reserve(size_t count) {
    if (count * 2 > entries_.size()) Grow(count);
  }

  size_t Size() const { return size_; }

  // visit(key, value&) for every entry, in no particular order.
  template <typename Visit>
  void ForEach(Visit visit) {
    for (Entry &e : entries_) {
      if (Live(e)) visit(e.key, e.value);
    }
  }

  // Erases every entry for which drop(key, value) is true.
  template <typename Drop>
  void EraseIf(Drop drop) {
    for (Entry &e : entries_) {
      if (Live(e) && drop(e.key, e.value)) {
        e.key = Removed();
        size_--;
      }
    }
  }

 private:
  struct Entry {
    const Key *key;
    uint32_t epoch;  // the entry is in use only while this is the table's epoch
    Value value;
  };

  static const Key *Removed() { return reinterpret_cast<const Key *>(uintptr_t{1}); }
  bool Used(const Entry &e) const { return e.epoch == epoch_; }
  bool Live(const Entry &e) const { return Used(e) && e.key != Removed(); }
  size_t Mask() const { return entries_.size() - 1; }
  size_t Home(const Key *key) const {
    const uint64_t h = (reinterpret_cast<uintptr_t>(key) >> 4) * 0x9e3779b97f4a7c15ULL;
    return static_cast<size_t>(h >> 32) & Mask();
  }

  // Rebuilds the table with room for count live entries (removed ones go).
  void Grow(size_t count) {
    size_t capacity = 16;
    while (capacity < count * 2 + 2) capacity *= 2;
    std::vector<Entry> old;
    old.swap(entries_);
    const uint32_t old_epoch = epoch_;
    entries_.assign(capacity, Entry{nullptr, 0, Value{}});
    epoch_ = 1;
    size_ = occupied_ = 0;
    for (const Entry &e : old) {
      if (e.epoch == old_epoch && e.key != Removed()) Set(e.key, e.value);
    }
  }

  std::vector<Entry> entries_;
  uint32_t epoch_ = 1;   // entries start at 0: unused
  size_t size_ = 0;      // live entries
  size_t occupied_ = 0;  // live and removed entries: what probes pass over
};
