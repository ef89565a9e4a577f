// The memory of session records.
//
// Records are carved from chunks that stay for the life of the process, so a
// session handle (its record's address, tagged) is checked by its value alone:
// a value at a record boundary inside a chunk is a record, whose reference
// count and handle field then tell whether it is open under that handle; any other
// value designates nothing and is never read through. A released record,
// once zeroed, goes back to the session part it was opened in and is taken
// again by a later session opened there, after some others released before
// it: a thread opening and closing sessions touches no memory that threads
// working in other parts write.
#pragma once

#include <stdint.h>

#include "token/slot.h"

// PoolTake returns a zeroed record for a new session of part, one the part
// released long enough ago or a fresh one; null when memory cannot be had.
// The caller holds the part's mutex, so one thread at a time takes from a part.
SessionRecord *PoolTake(SessionShard &part);

// PoolGive hands a released, zeroed record back to part; any thread may
// give, holding any locks.
void PoolGive(SessionShard &part, SessionRecord *record);

// PoolHandle counts one more session opened on record and returns the handle
// it is opened under: its address, with that count in the 16 bits above the
// ones user-space addresses use, so a closed session's handle does not name
// a later session on the same record until 65,536 more have been opened on it.
uint64_t PoolHandle(SessionRecord *record);

// PoolRecord returns the record a handle made by PoolHandle names (open,
// closed or free; its handle field tells which handle it is open under), or
// null when the value names no record.
SessionRecord *PoolRecord(uint64_t handle);
