// The FacadeContext record and the routing of exported calls to the stubs.
#pragma once

#include <cstdint>
#include <type_traits>

#include "module_stub.h"
#include "pylzyns.h"

// The two stub pointers come first: routed functions read them in this order.
struct FacadeContext {
  StubContext *new_stub;
  StubContext *legacy_stub;
  uint32_t fips_approved;
  char install_dir[256];
};

// Either module: the new stub's answer, else the legacy stub's, else fail.
template <typename R, typename... A>
R RouteEither(const FacadeContext *zyn, std::type_identity_t<R> fail, R (*new_thunk)(const StubContext *, A...),
              std::type_identity_t<R (*)(const StubContext *, A...)> legacy_thunk, std::type_identity_t<A>... args) {
  if (zyn == nullptr) return fail;
  if (zyn->new_stub != nullptr) return new_thunk(zyn->new_stub, args...);
  if (zyn->legacy_stub != nullptr && legacy_thunk != nullptr) return legacy_thunk(zyn->legacy_stub, args...);
  return fail;
}

// Every module held, no result: the new stub first, then the legacy one.
template <typename... A>
void RouteAll(const FacadeContext *zyn, void (*new_thunk)(const StubContext *, A...),
              std::type_identity_t<void (*)(const StubContext *, A...)> legacy_thunk, std::type_identity_t<A>... args) {
  if (zyn == nullptr) return;
  if (zyn->new_stub != nullptr) new_thunk(zyn->new_stub, args...);
  if (zyn->legacy_stub != nullptr) legacy_thunk(zyn->legacy_stub, args...);
}

// New module only: fail for a null context, not_served without the new stub.
template <typename R, typename... A>
R RouteNew(const FacadeContext *zyn, std::type_identity_t<R> fail, std::type_identity_t<R> not_served,
           R (*new_thunk)(const StubContext *, A...), std::type_identity_t<A>... args) {
  if (zyn == nullptr) return fail;
  if (zyn->new_stub != nullptr) return new_thunk(zyn->new_stub, args...);
  return not_served;
}

template <typename... A>
void RouteNewVoid(const FacadeContext *zyn, void (*new_thunk)(const StubContext *, A...),
                  std::type_identity_t<A>... args) {
  if (zyn != nullptr && zyn->new_stub != nullptr) new_thunk(zyn->new_stub, args...);
}
