// The objects layer, the bottom of the token: the list container and the
// handle registry; object and attribute records; the attribute templates, their
// lookup and the rules that apply them to objects; object management and
// search; the token objects' text form; the value-name tables; the mechanism
// tables; the output convention of calls that return arrays.
//
// It knows nothing of slots, sessions, logins or files: callers describe the
// calling session in an ObjectContext. It may call only common/ and the public
// headers, never token/, operations/ or the entry points above it.
#pragma once

#include "objects/attribute_rules.h"
#include "objects/copy_out.h"
#include "objects/handles.h"
#include "objects/llist.h"
#include "objects/management.h"
#include "objects/mechanism_tables.h"
#include "objects/object_defaults.h"
#include "objects/object_text.h"
#include "objects/records.h"
#include "objects/search.h"
#include "objects/templates.h"
#include "objects/value_names.h"
