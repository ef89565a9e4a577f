// The token layer: the process-wide token state and the two slots, their
// bring-up and release; sessions, with the state of the operations they run
// (so far the object search) and its clean-up; PIN rules, login and logout;
// the keystore, the only owner of the keystore file (path, locks, header
// fields, digest and seal, the body of token objects); the audit file; slot,
// token and mechanism information; the random-number calls.
//
// It may call the objects layer (objects/) and common/, never operations/ or
// the entry points above it. Its interface answers CK_RV for everything that
// can fail; yes/no questions answer bool.
#pragma once

#include "token/audit.h"
#include "token/info.h"
#include "token/keystore.h"
#include "token/login.h"
#include "token/random.h"
#include "token/session.h"
#include "token/slot.h"
#include "token/slot_setup.h"
