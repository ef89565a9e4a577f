// Complete objects: the attributes PKCS#11 v2.20 requires when an object is
// made, and the value every other attribute of the object's template takes
// when its maker did not give one. One table (object_defaults.cpp) holds both
// rules for every class; the same function completes objects a caller
// creates, keys the token generates and objects read back from a keystore.
#pragma once

#include "objects/records.h"

// Where an object comes from, which decides the origin attributes: CKA_LOCAL,
// CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE and CKA_KEY_GEN_MECHANISM.
enum class ObjectOrigin {
  kCreated,    // C_CreateObject: the value came from outside, so LOCAL, ALWAYS_SENSITIVE
               // and NEVER_EXTRACTABLE are FALSE and the mechanism unavailable
  kGenerated,  // made by the token: LOCAL TRUE, ALWAYS_SENSITIVE = SENSITIVE,
               // NEVER_EXTRACTABLE = !EXTRACTABLE, the mechanism as given
  kStored,     // read from a keystore: filled as kCreated, nothing is required
};

// CompleteObject checks that the object holds every attribute its class
// requires (CKR_TEMPLATE_INCOMPLETE when one is missing, except for kStored)
// and then adds, for each attribute the object's template lists and the
// object lacks, its default. key_gen_mechanism is used for kGenerated only.
// An object without a template is left as it is (CKR_OK). CKR_HOST_MEMORY
// when an attribute cannot be added; the object may then be half filled.
CK_RV CompleteObject(ObjectRecord *object, ObjectOrigin origin,
                     CK_MECHANISM_TYPE key_gen_mechanism = CK_UNAVAILABLE_INFORMATION);

// CompleteObjectAs is CompleteObject for a caller that knows the object's
// template index (ObjectTemplateIndex) already.
CK_RV CompleteObjectAs(ObjectRecord *object, int template_index, ObjectOrigin origin,
                       CK_MECHANISM_TYPE key_gen_mechanism = CK_UNAVAILABLE_INFORMATION);

// ObjectIsPrivate: CKA_PRIVATE is TRUE (any nonzero byte).
bool ObjectIsPrivate(ObjectRecord *object);
