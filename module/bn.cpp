// Big numbers: entries 116-120, 124-126, 132, 212-215, 238-240, 275-277.
#include <openssl/bn.h>

#include "module.h"

// Writes the magnitude most significant byte first and returns its length: 258 gives the bytes 01
// 02 and 2. Zero writes nothing and returns 0, so a refused call answers -1 instead. No size is
// passed, so to must have room for the bit count rounded up to whole bytes.
int Mod_BN_bn2bin(const BIGNUM *a, unsigned char *to) {
  if (a == nullptr || to == nullptr) return -1;
  return BN_bn2bin(a, to);
}

// A null ret makes the library allocate the result, which then belongs to the caller. A null s is
// accepted with len 0 and gives the value zero.
BIGNUM *Mod_BN_bin2bn(const unsigned char *s, int len, BIGNUM *ret) {
  if (len < 0 || (s == nullptr && len > 0)) return nullptr;
  return BN_bin2bn(s, len, ret);
}

int Mod_BN_num_bits(const BIGNUM *a) { return a != nullptr ? BN_num_bits(a) : 0; }

BIGNUM *Mod_BN_new(void) { return BN_new(); }

void Mod_BN_clear_free(BIGNUM *a) { BN_clear_free(a); }

BN_CTX *Mod_BN_CTX_new(void) { return BN_CTX_new_ex(zyn::mod::LibCtx()); }

void Mod_BN_CTX_free(BN_CTX *c) { BN_CTX_free(c); }

// A BN_CTX for the call when the caller gives none.
class CallCtx {
 public:
  explicit CallCtx(BN_CTX *given) : ctx_(given), own_(given == nullptr ? BN_CTX_new_ex(zyn::mod::LibCtx()) : nullptr) {
    // If the allocation fails ctx_ stays null, which the callers test through get().
    if (own_ != nullptr) ctx_ = own_;
  }
  // own_ is null when the caller gave a context, and freeing null does nothing, so the caller's
  // context survives the call.
  ~CallCtx() { BN_CTX_free(own_); }
  CallCtx(const CallCtx &) = delete;
  CallCtx &operator=(const CallCtx &) = delete;
  BN_CTX *get() const { return ctx_; }

 private:
  BN_CTX *ctx_;
  BN_CTX *own_;
};

int Mod_BN_mod_exp(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx) {
  if (r == nullptr || a == nullptr || p == nullptr || m == nullptr) return 0;
  CallCtx call(ctx);
  return call.get() != nullptr ? BN_mod_exp(r, a, p, m, call.get()) : 0;
}

int Mod_BN_div(BIGNUM *dv, BIGNUM *rem, const BIGNUM *m, const BIGNUM *d, BN_CTX *ctx) {
  // Either the quotient or the remainder may be left out, but not both.
  if (m == nullptr || d == nullptr || (dv == nullptr && rem == nullptr)) return 0;
  CallCtx call(ctx);
  return call.get() != nullptr ? BN_div(dv, rem, m, d, call.get()) : 0;
}

int Mod_BN_cmp(const BIGNUM *a, const BIGNUM *b) { return BN_cmp(a, b); }

int Mod_BN_add(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
  if (r == nullptr || a == nullptr || b == nullptr) return 0;
  return BN_add(r, a, b);
}

int Mod_BN_sub(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
  if (r == nullptr || a == nullptr || b == nullptr) return 0;
  return BN_sub(r, a, b);
}

int Mod_BN_mod_mul(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BN_CTX *ctx) {
  if (r == nullptr || a == nullptr || b == nullptr || m == nullptr) return 0;
  CallCtx call(ctx);
  return call.get() != nullptr ? BN_mod_mul(r, a, b, m, call.get()) : 0;
}

int Mod_BN_is_prime_fasttest_ex(const BIGNUM *p, int nchecks, BN_CTX *ctx, int do_trial_division, BN_GENCB *cb) {
  // The test itself answers 0 for composite and 1 for probably prime, so refusals and a missing
  // context return -1. Callers must not treat the result as a plain true or false.
  if (p == nullptr) return -1;
  CallCtx call(ctx);
  if (call.get() == nullptr) return -1;
  return BN_is_prime_fasttest_ex(p, nchecks, call.get(), do_trial_division, cb);
}

int Mod_BN_X931_generate_Xpq(BIGNUM *Xp, BIGNUM *Xq, int nbits, BN_CTX *ctx) {
  if (Xp == nullptr || Xq == nullptr || nbits <= 0) return 0;
  CallCtx call(ctx);
  return call.get() != nullptr ? BN_X931_generate_Xpq(Xp, Xq, nbits, call.get()) : 0;
}

int Mod_BN_X931_generate_prime_ex(BIGNUM *p, BIGNUM *p1, BIGNUM *p2, BIGNUM *Xp1, BIGNUM *Xp2, const BIGNUM *Xp,
                                  const BIGNUM *e, BN_CTX *ctx, BN_GENCB *cb) {
  // p1, p2, Xp1 and Xp2 are not checked and reach the library as given, null included.
  if (p == nullptr || Xp == nullptr || e == nullptr) return 0;
  CallCtx call(ctx);
  return call.get() != nullptr ? BN_X931_generate_prime_ex(p, p1, p2, Xp1, Xp2, Xp, e, call.get(), cb) : 0;
}

// The result is a constant shared by the whole library; callers must neither change nor free it.
const BIGNUM *Mod_BN_value_one(void) { return BN_value_one(); }

int Mod_BN_set_word(BIGNUM *a, unsigned long w) { return a != nullptr ? BN_set_word(a, w) : 0; }

// All ones is also what BN_get_word returns for a number too large for one word, so this answer
// does not tell a null from an overflow.
unsigned long Mod_BN_get_word(const BIGNUM *a) { return a != nullptr ? BN_get_word(a) : ~0UL; }
