// Big numbers, the error queue and object identifiers through the facade, on
// both module generations.
#include <cstring>

#include "module_fixture.h"

namespace {

class BigNumbers : public BothModules {
 protected:
  // Reads the digits as a big-endian byte string; the last null asks for a newly allocated number,
  // which the caller owns and must free.
  BIGNUM *Hex(const std::string &hex) {
    Bytes b = FromHex(hex);
    return ZYN_BN_bin2bn(zyn(), b.data(), static_cast<int>(b.size()), nullptr);
  }
  std::string HexOf(const BIGNUM *n) {
    // Rounds the bit count up to whole bytes, so leading zero digits survive only inside the top
    // byte. The sum in Arithmetic has 121 bits, and (121 + 7) / 8 = 16 bytes, which prints as 32
    // digits starting with 01. Zero gives an empty string.
    Bytes b(static_cast<size_t>((ZYN_BN_num_bits(zyn(), n) + 7) / 8));
    int len = ZYN_BN_bn2bin(zyn(), n, b.data());
    return len >= 0 ? ToHex(b.data(), static_cast<size_t>(len)) : "failed";
  }
};

TEST_P(BigNumbers, Arithmetic) {
  BN_CTX *ctx = ZYN_BN_CTX_new(zyn());
  ASSERT_NE(ctx, nullptr);
  BIGNUM *a = Hex("0123456789abcdef0123456789abcdef");
  BIGNUM *b = Hex("fedcba9876543210");
  BIGNUM *m = Hex("ffffffffffffffc5");  // 2^64 - 59, a prime
  BIGNUM *r = ZYN_BN_new(zyn());
  BIGNUM *q = ZYN_BN_new(zyn());
  ASSERT_EQ(ZYN_BN_add(zyn(), r, a, b), 1);
  // The low half of a plus b is 0123456789abcdef + fedcba9876543210 = ffffffffffffffff, so nothing
  // carries into the upper half.
  EXPECT_EQ(HexOf(r), "0123456789abcdefffffffffffffffff");
  // Here r is result and operand at once, so this also covers in-place use.
  ASSERT_EQ(ZYN_BN_sub(zyn(), r, r, b), 1);
  EXPECT_EQ(ZYN_BN_cmp(zyn(), r, a), 0);
  EXPECT_EQ(ZYN_BN_cmp(zyn(), a, b), 1);
  // a = q * b + r, checked by recombining.
  ASSERT_EQ(ZYN_BN_div(zyn(), q, r, a, b, ctx), 1);
  BIGNUM *back = ZYN_BN_new(zyn());
  // The remainder must not be zero for this check: q*b would then equal a and reduce to 0.
  ASSERT_EQ(ZYN_BN_mod_mul(zyn(), back, q, b, a, ctx), 1);  // q*b < a, so unchanged by mod a
  ASSERT_EQ(ZYN_BN_add(zyn(), back, back, r), 1);
  EXPECT_EQ(ZYN_BN_cmp(zyn(), back, a), 0);
  // Fermat: 3^(m-1) mod m = 1 for the prime m; and without a caller context.
  BIGNUM *e = ZYN_BN_new(zyn());
  // e is m - 1. It serves first as the Fermat exponent and then, being even, as the composite
  // number that the prime test must reject.
  ASSERT_EQ(ZYN_BN_sub(zyn(), e, m, ZYN_BN_value_one(zyn())), 1);
  BIGNUM *three = ZYN_BN_new(zyn());
  ASSERT_EQ(ZYN_BN_set_word(zyn(), three, 3), 1);
  ASSERT_EQ(ZYN_BN_mod_exp(zyn(), r, three, e, m, nullptr), 1);
  EXPECT_EQ(ZYN_BN_get_word(zyn(), r), 1u);
  // Zero rounds leaves the number of Miller-Rabin rounds to the library; the 1 asks for trial
  // division first.
  EXPECT_EQ(ZYN_BN_is_prime_fasttest_ex(zyn(), m, 0, ctx, 1, nullptr), 1);
  EXPECT_EQ(ZYN_BN_is_prime_fasttest_ex(zyn(), e, 0, ctx, 1, nullptr), 0);
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), m), 64);
  EXPECT_EQ(ZYN_BN_get_word(zyn(), a), ~0UL);  // too large for a word
  // Bad input fails without a crash.
  EXPECT_EQ(ZYN_BN_add(zyn(), nullptr, a, b), 0);
  EXPECT_EQ(ZYN_BN_div(zyn(), nullptr, nullptr, a, b, ctx), 0);
  EXPECT_EQ(ZYN_BN_bin2bn(zyn(), nullptr, 4, nullptr), nullptr);
  // This -1 is the result that HexOf turns into "failed".
  EXPECT_EQ(ZYN_BN_bn2bin(zyn(), nullptr, nullptr), -1);
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), nullptr), 0);
  BIGNUM *zero = ZYN_BN_new(zyn());
  EXPECT_EQ(ZYN_BN_div(zyn(), q, r, a, zero, ctx), 0);  // division by zero
  for (BIGNUM *n : {a, b, m, r, q, back, e, three, zero}) ZYN_BN_clear_free(zyn(), n);
  ZYN_BN_CTX_free(zyn(), ctx);
}

TEST_P(BigNumbers, X931PrimeGeneration) {
  BN_CTX *ctx = ZYN_BN_CTX_new(zyn());
  BIGNUM *xp = ZYN_BN_new(zyn()), *xq = ZYN_BN_new(zyn());
  // The size is that of the product of two primes, so each starting value gets half of it: 1024 /
  // 2 = 512 bits.
  ASSERT_EQ(ZYN_BN_X931_generate_Xpq(zyn(), xp, xq, 1024, ctx), 1);
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), xp), 512);
  BIGNUM *p = ZYN_BN_new(zyn()), *e = ZYN_BN_new(zyn());
  ASSERT_EQ(ZYN_BN_set_word(zyn(), e, 65537), 1);
  // The four nulls are the optional auxiliary primes and their starting values; without them the
  // library picks its own.
  ASSERT_EQ(ZYN_BN_X931_generate_prime_ex(zyn(), p, nullptr, nullptr, nullptr, nullptr, xp, e, ctx, nullptr), 1);
  EXPECT_EQ(ZYN_BN_is_prime_fasttest_ex(zyn(), p, 0, ctx, 1, nullptr), 1);
  // The search runs upwards from xp, so the prime can't be smaller than its starting value.
  EXPECT_GE(ZYN_BN_cmp(zyn(), p, xp), 0);
  EXPECT_EQ(ZYN_BN_X931_generate_Xpq(zyn(), xp, nullptr, 1024, ctx), 0);
  for (BIGNUM *n : {xp, xq, p, e}) ZYN_BN_clear_free(zyn(), n);
  ZYN_BN_CTX_free(zyn(), ctx);
}

INSTANTIATE_TEST_SUITE_P(Modules, BigNumbers, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);

class ErrorsAndObjects : public BothModules {};

TEST_P(ErrorsAndObjects, ErrorQueue) {
  // The queue belongs to the thread and outlives a test, so errors left by an earlier one must go
  // before the empty check.
  ZYN_ERR_clear_error(zyn());
  EXPECT_EQ(ZYN_ERR_get_error(zyn()), 0u);
  // A failing operation leaves errors: a PKCS#8 structure of garbage.
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  // The bytes are well-formed DER, a SEQUENCE holding INTEGER 5, but the algorithm and key fields
  // are absent. The decoder takes the address of a pointer it may advance, hence p instead of the
  // array.
  const unsigned char *p = junk;
  EXPECT_EQ(ZYN_d2i_PKCS8_PRIV_KEY_INFO(zyn(), nullptr, &p, sizeof(junk)), nullptr);
  // Peeking leaves the queue as it is, which the get further down relies on.
  unsigned long first = ZYN_ERR_peek_error(zyn());
  unsigned long last = ZYN_ERR_peek_last_error(zyn());
  ASSERT_NE(first, 0u);
  ASSERT_NE(last, 0u);
  EXPECT_NE(ZYN_ERR_lib_error_string(zyn(), first), nullptr);
  EXPECT_NE(ZYN_ERR_reason_error_string(zyn(), first), nullptr);
  EXPECT_EQ(ZYN_ERR_func_error_string(zyn(), first), nullptr);  // OpenSSL 3 keeps no function names
  char buf[256];
  EXPECT_EQ(ZYN_ERR_error_string(zyn(), first, buf), buf);
  EXPECT_EQ(strncmp(buf, "error:", 6), 0);
  const char *own = ZYN_ERR_error_string(zyn(), first, nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_STREQ(own, buf);
  char small[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  // The array starts full of x, so a terminator in the last place shows that the text was cut to 7
  // characters and closed within the size given.
  ZYN_ERR_error_string_n(zyn(), first, small, sizeof(small));
  EXPECT_EQ(small[7], '\0');
  ZYN_ERR_error_string_n(zyn(), first, nullptr, 10);
  // Get removes the oldest entry. That it still equals the peeked one shows that none of the
  // string calls consumed it.
  EXPECT_EQ(ZYN_ERR_get_error(zyn()), first);
  ZYN_ERR_remove_state(zyn(), 0);
  ZYN_ERR_clear_error(zyn());
  EXPECT_EQ(ZYN_ERR_peek_error(zyn()), 0u);
}

TEST_P(ErrorsAndObjects, ObjectIdentifiers) {
  ASN1_OBJECT *obj = ZYN_OBJ_txt2obj(zyn(), "sha256", 0);
  ASSERT_NE(obj, nullptr);
  char text[64];
  // The last argument 1 forces the dotted form. The result counts characters without the
  // terminator: 14 digits and 8 dots make 22.
  EXPECT_EQ(ZYN_OBJ_obj2txt(zyn(), text, sizeof(text), obj, 1), 22);
  EXPECT_STREQ(text, "2.16.840.1.101.3.4.2.1");
  EXPECT_GT(ZYN_OBJ_obj2txt(zyn(), text, sizeof(text), obj, 0), 0);
  EXPECT_STREQ(text, "sha256");
  EXPECT_EQ(ZYN_OBJ_obj2txt(zyn(), text, sizeof(text), nullptr, 0), -1);
  ZYN_ASN1_OBJECT_free(zyn(), obj);
  EXPECT_EQ(ZYN_OBJ_txt2obj(zyn(), nullptr, 0), nullptr);
  EXPECT_EQ(ZYN_OBJ_txt2nid(zyn(), "no such object"), 0);
  // The std::string makes this compare the text and not two pointers.
  EXPECT_EQ(ZYN_OBJ_nid2sn(zyn(), 419), std::string("AES-128-CBC"));
  EXPECT_EQ(ZYN_EVP_CIPHER_type(zyn(), ZYN_EVP_get_cipherbyname(zyn(), "AES-128-CBC")), 419);
  EXPECT_EQ(ZYN_EVP_CIPHER_type(zyn(), nullptr), 0);
}

// DER signature values decode into objects made by the *_SIG_new entries and
// encode back unchanged.
TEST_P(ErrorsAndObjects, SignatureObjectsDecodeIntoNewOnes) {
  const Bytes der = FromHex("3006020101020102");  // SEQUENCE { INTEGER 1, INTEGER 2 }
  unsigned char out[16];
  const unsigned char *p = der.data();
  ECDSA_SIG *ec = ZYN_ECDSA_SIG_new(zyn());
  ASSERT_NE(ec, nullptr);
  // Given the address of an existing object, the decoder fills that object and returns it, so
  // there is still one object to free.
  ASSERT_EQ(ZYN_d2i_ECDSA_SIG(zyn(), &ec, &p, static_cast<long>(der.size())), ec);
  unsigned char *q = out;
  // The encoder moves q past what it wrote, so the bytes are read back through out. The length is
  // 2 header bytes plus 3 for each INTEGER.
  ASSERT_EQ(ZYN_i2d_ECDSA_SIG(zyn(), ec, &q), 8);
  EXPECT_EQ(ToHex(out, 8), ToHex(der));
  ZYN_ECDSA_SIG_free(zyn(), ec);
  // The first decode moved p to the end of the input, so it has to be set back.
  p = der.data();
  DSA_SIG *dsa = ZYN_DSA_SIG_new(zyn());
  ASSERT_NE(dsa, nullptr);
  ASSERT_EQ(ZYN_d2i_DSA_SIG(zyn(), &dsa, &p, static_cast<long>(der.size())), dsa);
  q = out;
  ASSERT_EQ(ZYN_i2d_DSA_SIG(zyn(), dsa, &q), 8);
  EXPECT_EQ(ToHex(out, 8), ToHex(der));
  ZYN_DSA_SIG_free(zyn(), dsa);
}

INSTANTIATE_TEST_SUITE_P(Modules, ErrorsAndObjects, testing::Values(Generation::kNew, Generation::kLegacy),
                         GenerationName);

}  // namespace
