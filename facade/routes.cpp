// The exported routed functions, one line of the API catalogue each.
#include "export.h"
#include "facade_context.h"
#include "zyn_thunks.h"

#include "zyn_routes.inc"
