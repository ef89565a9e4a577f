// The rules that apply the attribute templates to objects: which template an
// object has, the checks of a caller's template when an object is created,
// copied or changed, and the key-security attributes a copy inherits.
#pragma once

#include "objects/records.h"
#include "objects/templates.h"

// ObjectTemplateIndex chooses the template for an object from its CKA_CLASS
// and CKA_KEY_TYPE; -1 when none applies.
int ObjectTemplateIndex(ObjectRecord *object);

// KeyTemplateIndex is the template of a key of this class and type; -1 when
// the token keeps no such key.
int KeyTemplateIndex(CK_OBJECT_CLASS cls, CK_KEY_TYPE key_type);

// EntriesHaveValues: false when some entry of templ states a length but has
// no value pointer; true for a null templ (nothing to read).
bool EntriesHaveValues(const CK_ATTRIBUTE *templ, CK_ULONG count);

// CheckTemplateShape checks what every object template must be before its
// entries are looked at: CKR_ARGUMENTS_BAD for a null templ with a count or an
// entry with a length but no value, CKR_TEMPLATE_INCONSISTENT for a type given
// twice, else CKR_OK.
CK_RV CheckTemplateShape(const CK_ATTRIBUTE *templ, CK_ULONG count);

// CheckTemplate checks a caller's template against an object: creating
// selects the creation rules, else the modification rules. CKR_OK, or the
// first failure (CKR_ARGUMENTS_BAD when no template applies to the object).
CK_RV CheckTemplate(const ObjectContext *ctx, ObjectRecord *object, const CK_ATTRIBUTE *templ, CK_ULONG count,
                    bool creating);

// NewObjectFromTemplate builds an object from the entries that carry a value
// and checks it with the creation rules. A missing CKA_CLASS (or, for a key,
// CKA_KEY_TYPE) is CKR_TEMPLATE_INCOMPLETE; one of the wrong size or naming
// nothing the token keeps is CKR_ATTRIBUTE_VALUE_INVALID. On failure nothing
// is left.
CK_RV NewObjectFromTemplate(const ObjectContext *ctx, const CK_ATTRIBUTE *templ, CK_ULONG count, ObjectRecord **out);

// ApplyTemplate checks (modification rules) and then applies a template to an
// object; a failure leaves the object unchanged.
CK_RV ApplyTemplate(const ObjectContext *ctx, ObjectRecord *object, const CK_ATTRIBUTE *templ, CK_ULONG count);

// InheritKeySecurity makes target's CKA_ALWAYS_SENSITIVE, CKA_SENSITIVE,
// CKA_NEVER_EXTRACTABLE and CKA_EXTRACTABLE agree with source: a disagreeing
// value is CKR_TEMPLATE_INCONSISTENT, a missing one is filled when fill is set.
CK_RV InheritKeySecurity(ObjectRecord *source, ObjectRecord *target, bool fill);

// IsProtectedTokenObject: a token object that is sensitive, private or not extractable.
bool IsProtectedTokenObject(ObjectRecord *object);
