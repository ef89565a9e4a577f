// Object readers that write no memory other threads' reads touch. A thread
// that reads an object without a lock or a reference counts itself in, in a
// reader slot of its own (one cache line, taken on first use and given back
// when the thread ends), and names the object it reads there. A slot counts
// the readers inside and how often it emptied, so whoever made an object
// unreachable can tell when every reader that might have found it has left;
// a writer about to change an object waits only for the slots that name it.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kReaderSlots = 32;

// ReadersEnter counts the calling thread in as a reader; false, and nothing
// counted, when it is inside already or no slot is free for it (more threads
// than slots). ReadersLeave counts it out again.
bool ReadersEnter();
void ReadersLeave();

// ReadersName names the object the thread reads: call it after finding the
// object, and look for writers of it (their mark) only afterwards.
void ReadersName(const void *object);

// ReadersAwaitNamed waits (yielding the processor) until no other thread's
// slot names object. A writer calls it after setting its mark on the object:
// readers that named it before the mark are waited for, later ones see the
// mark.
void ReadersAwaitNamed(const void *object);

// The slots' counts at one moment.
struct ReadersSnapshot {
  uint64_t slot[kReaderSlots];
};

// ReadersTake records the slots; take it after the object was made
// unreachable. True when some reader was inside then.
bool ReadersTake(ReadersSnapshot *seen);

// ReadersPassed is true once every reader inside at the snapshot has left.
bool ReadersPassed(const ReadersSnapshot &seen);

// ReadersInside is true while the calling thread is counted in.
bool ReadersInside();
