// zyn-token list, import, export and delete. Files are read and written with
// OpenSSL; the token sees only PKCS#11 attributes.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "attributes.h"
#include "commands.h"
#include "pins.h"
#include "secure.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One deleter serves every OpenSSL type here, because unique_ptr picks the overload by pointer
// type. A BIGNUM is wiped as it is freed, since BnParam also carries private key components
// through one.
struct Freer {
  void operator()(BIO *p) const { BIO_free(p); }
  void operator()(X509 *p) const { X509_free(p); }
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
  void operator()(BIGNUM *p) const { BN_clear_free(p); }
  void operator()(ASN1_OBJECT *p) const { ASN1_OBJECT_free(p); }
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
  void operator()(X509_PUBKEY *p) const { X509_PUBKEY_free(p); }
  void operator()(ASN1_OCTET_STRING *p) const { ASN1_OCTET_STRING_free(p); }
};
// Holds an OpenSSL object that the caller must free. Pointers that OpenSSL only lends, such as
// those from get0 calls, must not go in here or they would be freed twice.
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

struct ClassName {
  CK_OBJECT_CLASS value;
  const char *name;
};
// Read in both directions: ClassText turns a value into a name for list, and Selection turns
// --class into a value. The error text in Selection spells out the same names by hand, so a new
// row needs a change there too.
constexpr ClassName kClasses[] = {{CKO_CERTIFICATE, "cert"},
                                  {CKO_PUBLIC_KEY, "pubkey"},
                                  {CKO_PRIVATE_KEY, "privkey"},
                                  {CKO_SECRET_KEY, "secret"},
                                  {CKO_DATA, "data"}};
struct KeyTypeName {
  CK_KEY_TYPE value;
  const char *name;
};
// Used only for display. A key type without a row still lists, as "other".
constexpr KeyTypeName kKeyTypes[] = {{CKK_RSA, "RSA"},
                                     {CKK_DSA, "DSA"},
                                     {CKK_DH, "DH"},
                                     {CKK_EC, "EC"},
                                     {CKK_GENERIC_SECRET, "GENERIC"},
                                     {CKK_AES, "AES"},
                                     {CKK_DES, "DES"},
                                     {CKK_DES2, "DES2"},
                                     {CKK_DES3, "DES3"},
                                     {CKK_RC2, "RC2"},
                                     {CKK_RC4, "RC4"},
                                     {CKK_CAST5, "CAST5"},
                                     {CKK_BLOWFISH, "BLOWFISH"}};
struct FlagColumn {
  CK_ATTRIBUTE_TYPE type;
  const char *name;
};
// The order of the rows is the order in which FlagText prints the names.
constexpr FlagColumn kFlagColumns[] = {{CKA_TOKEN, "tok"},       {CKA_PRIVATE, "prv"},    {CKA_SENSITIVE, "sen"},
                                       {CKA_EXTRACTABLE, "ext"}, {CKA_MODIFIABLE, "mod"}, {CKA_ENCRYPT, "enc"},
                                       {CKA_DECRYPT, "dec"},     {CKA_SIGN, "sig"},       {CKA_VERIFY, "vfy"},
                                       {CKA_WRAP, "wrp"},        {CKA_UNWRAP, "unw"},     {CKA_DERIVE, "der"}};

// CK_UNAVAILABLE_INFORMATION, which RunList passes when it has no class, matches no row and so
// comes out as "other".
const char *ClassText(CK_OBJECT_CLASS c) {
  for (const ClassName &n : kClasses) {
    if (n.value == c) return n.name;
  }
  return "other";
}

const char *KeyTypeText(CK_KEY_TYPE k) {
  for (const KeyTypeName &n : kKeyTypes) {
    if (n.value == k) return n.name;
  }
  return "other";
}

// Two digits per byte, so a 20-byte SHA-1 ID fills exactly the 40 columns that RunList gives the
// id. The third char of the buffer is for the terminating zero.
std::string Hex(const Bytes &b) {
  std::string out;
  char two[3];
  for (uint8_t c : b) {
    snprintf(two, sizeof(two), "%02x", c);
    out += two;
  }
  return out;
}

// Session is a user login on one slot, for the commands that see objects.
struct Session {
  // Must stay declared before handle: members are initialised in this order, and handle comes from
  // a call on token.
  Token token;
  CK_SESSION_HANDLE handle;
  // If Login throws, the destructor of Session does not run, but the finished token member is
  // still destroyed, and that closes the session and finalizes the library.
  Session(const Args &args, CK_SLOT_ID slot, const zyn::SecretBytes &pin)
      : token(OpenToken(args)), handle(token.OpenSession(slot)) {
    token.Login(handle, CKU_USER, pin);
  }
  // The body runs before token is destroyed, so the logout still finds its session open.
  ~Session() { token.p11().C_Logout(handle); }
  CK_FUNCTION_LIST &p11() { return token.p11(); }
};

// Selection builds the search template of --label, --id and --class.
void Selection(const Args &args, AttributeList *match) {
  // Each option given adds one attribute, and an object must match them all. With no option the
  // template stays empty, which in PKCS#11 matches every object the session can see; RunList
  // relies on that.
  if (args.Has("label")) match->Add(CKA_LABEL, args.Get("label"));
  if (args.Has("id")) match->Add(CKA_ID, HexOption(args, "id"));
  if (!args.Has("class")) return;
  for (const ClassName &n : kClasses) {
    // Returning here is what keeps a known class name from reaching the throw below.
    if (args.Get("class") == n.name) return match->AddUlong(CKA_CLASS, n.value);
  }
  throw Failure{"--class is one of cert, pubkey, privkey, secret, data; not '" + args.Get("class") + "'"};
}

// NamedSelection is a Selection that names its objects by label or ID, for
// the commands that must not take every object.
void NamedSelection(const Args &args, AttributeList *match) {
  // --class alone is not enough, as it could still select every object of that class.
  if (!args.Has("label") && !args.Has("id")) throw Failure{"--label or --id is needed"};
  Selection(args, match);
}

// KeyBits is the size that list shows: modulus, prime or curve bits, value length.
unsigned long KeyBits(Session &s, CK_OBJECT_HANDLE o, CK_OBJECT_CLASS cls, CK_KEY_TYPE type) {
  Bytes v;
  // CKA_VALUE_LEN counts bytes, so a 32-byte AES key shows as 256.
  if (cls == CKO_SECRET_KEY) return ReadUlong(s.p11(), s.handle, o, CKA_VALUE_LEN, 0) * 8;
  if (type == CKK_RSA && ReadAttribute(s.p11(), s.handle, o, CKA_MODULUS, &v)) {
    // Counting the bits of the number rather than its bytes ignores leading zeros: 257 bytes that
    // start with 00 and then a byte of 80 or more still give 2048.
    Owned<BIGNUM> n(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
    return n ? BN_num_bits(n.get()) : 0;
  }
  if ((type == CKK_DSA || type == CKK_DH) && ReadAttribute(s.p11(), s.handle, o, CKA_PRIME, &v)) {
    Owned<BIGNUM> p(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
    return p ? BN_num_bits(p.get()) : 0;
  }
  // CKA_EC_PARAMS is read as a DER object identifier naming the curve. Parameters in another form,
  // or a curve OpenSSL does not know, give no group and so 0 bits.
  if (type == CKK_EC && ReadAttribute(s.p11(), s.handle, o, CKA_EC_PARAMS, &v)) {
    const unsigned char *p = v.data();
    Owned<ASN1_OBJECT> curve(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(v.size())));
    EC_GROUP *group = curve ? EC_GROUP_new_by_curve_name(OBJ_obj2nid(curve.get())) : nullptr;
    // The degree is the size of the curve's field, so P-256 gives 256 and P-521 gives 521.
    unsigned long bits = group != nullptr ? static_cast<unsigned long>(EC_GROUP_get_degree(group)) : 0;
    // EC_GROUP has no overload in Freer and is freed by hand; a null group is fine here.
    EC_GROUP_free(group);
    return bits;
  }
  // Zero stands for an unknown size, which RunList prints as "-".
  return 0;
}

// Only flags that are set appear, so a signing key might read "tok,prv,sen,sig". The comma goes in
// before every name but the first.
std::string FlagText(Session &s, CK_OBJECT_HANDLE o) {
  std::string out;
  for (const FlagColumn &f : kFlagColumns) {
    if (!ReadBool(s.p11(), s.handle, o, f.type)) continue;
    if (!out.empty()) out += ',';
    out += f.name;
  }
  return out;
}

// Binary mode matters because the same bytes may be DER.
Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path + ": " + strerror(errno)};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a file holds: a certificate, or a key (private or public).
struct Loaded {
  // LoadFile fills either cert or key, not both. RunImport tests cert first and takes key for
  // granted when cert is empty.
  Owned<X509> cert;
  Owned<EVP_PKEY> key;
  bool is_private = false;
};

// Stands in for OpenSSL's default callback, which would ask for a passphrase on the terminal.
// Returning -1 makes decryption fail, so an encrypted key falls through to the error at the end of
// LoadFile.
int NoPassword(char *, int, int, void *) { return -1; }

// Tries each format in turn and keeps the first that parses: PEM certificate, private key, public
// key, then the same three in DER. The PEM readers skip blocks of other types, so a PEM file with
// both a certificate and a key loads as the certificate.
Loaded LoadFile(const std::string &path) {
  Bytes data = ReadFile(path);
  Loaded out;
  // Each PEM attempt needs a fresh BIO, since a failed one has already consumed the text. The BIO
  // reads straight from data without copying it, and the temporary lives until the end of the full
  // expression that uses it.
  auto bio = [&] { return Owned<BIO>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); };
  const unsigned char *p;
  // The comma operator first stores the result and then tests it; a failed parse stores null and
  // the next format is tried.
  if ((out.cert.reset(PEM_read_bio_X509(bio().get(), nullptr, NoPassword, nullptr)), out.cert)) return out;
  if ((out.key.reset(PEM_read_bio_PrivateKey(bio().get(), nullptr, NoPassword, nullptr)), out.key)) {
    out.is_private = true;
    return out;
  }
  if ((out.key.reset(PEM_read_bio_PUBKEY(bio().get(), nullptr, NoPassword, nullptr)), out.key)) return out;
  // The d2i functions move the pointer they are given, so p is set back to the start before each
  // DER attempt.
  p = data.data();
  if ((out.cert.reset(d2i_X509(nullptr, &p, static_cast<long>(data.size()))), out.cert)) return out;
  p = data.data();
  if ((out.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size()))), out.key)) {
    out.is_private = true;
    return out;
  }
  p = data.data();
  if ((out.key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(data.size()))), out.key)) return out;
  throw Failure{path + " holds no certificate, public key or unencrypted private key in PEM or DER"};
}

// Second half of OpenSSL's two-pass encoding: the caller gets len by calling the i2d function with
// a null output, and write then fills a buffer of that size. A length of zero or less means the
// first pass failed.
Bytes Der(int len, const std::function<int(unsigned char **)> &write) {
  if (len <= 0) throw Failure{"cannot encode the object"};
  Bytes out(static_cast<size_t>(len));
  // The i2d function advances this pointer past what it wrote, so it gets a copy and not the
  // vector's own.
  unsigned char *p = out.data();
  write(&p);
  return out;
}

// Returns the number as big-endian bytes without leading zeros, the form PKCS#11 uses for big
// integers: the exponent 65537 becomes 01 00 01. A component the key lacks is a Failure, not an
// empty value.
Bytes BnParam(EVP_PKEY *key, const char *name) {
  BIGNUM *raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) throw Failure{std::string("the key has no ") + name};
  // OpenSSL allocated raw for the caller, so it is owned from here on and wiped when the function
  // ends.
  Owned<BIGNUM> bn(raw);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

// KeyId is the SHA-1 of the public key's bits, as a certificate's subject key
// identifier is usually made.
Bytes KeyId(X509_PUBKEY *pub) {
  const unsigned char *bits = nullptr;
  int len = 0;
  // bits points into pub and is not freed. An empty result means no ID could be made, and Common
  // then leaves CKA_ID out.
  if (pub == nullptr || X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, pub) != 1) return {};
  Bytes id(SHA_DIGEST_LENGTH);
  SHA1(bits, static_cast<size_t>(len), id.data());
  return id;
}

// Wraps the key as a certificate would hold it, so KeyId hashes the same bytes for both. A
// certificate and its key imported from separate files thus get the same CKA_ID and can be paired.
Bytes KeyIdOf(EVP_PKEY *key) {
  X509_PUBKEY *raw = nullptr;
  if (X509_PUBKEY_set(&raw, key) != 1) return {};
  Owned<X509_PUBKEY> pub(raw);
  return KeyId(pub.get());
}

// Goes from the curve's name to its numeric ID and then to its DER object identifier: prime256v1
// becomes 06 08 2a 86 48 ce 3d 03 01 07. A name without an identifier encodes to length 0, which
// Der rejects.
Bytes EcParams(EVP_PKEY *key) {
  char group[80];
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), nullptr) != 1) {
    throw Failure{"the EC key names no curve"};
  }
  // OpenSSL's built-in table owns this object, so it is not put in an Owned.
  ASN1_OBJECT *oid = OBJ_nid2obj(OBJ_txt2nid(group));
  return Der(i2d_ASN1_OBJECT(oid, nullptr), [&](unsigned char **p) { return i2d_ASN1_OBJECT(oid, p); });
}

// CKA_EC_POINT holds the point wrapped in a DER OCTET STRING, not the bare bytes. For P-256 the 65
// bytes of an uncompressed point become 67, with 04 41 in front. PublicKeyOf takes the wrapper off
// again.
Bytes EcPoint(EVP_PKEY *key) {
  unsigned char point[256];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len) != 1) {
    throw Failure{"the EC key has no public point"};
  }
  Owned<ASN1_OCTET_STRING> os(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(os.get(), point, static_cast<int>(len));
  return Der(i2d_ASN1_OCTET_STRING(os.get(), nullptr),
             [&](unsigned char **p) { return i2d_ASN1_OCTET_STRING(os.get(), p); });
}

// KeyParts adds the key type and the components of key's public half, or of
// its private half when want_private is set.
void KeyParts(EVP_PKEY *key, bool want_private, AttributeList *a) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      a->AddUlong(CKA_KEY_TYPE, CKK_RSA);
      a->Add(CKA_MODULUS, BnParam(key, OSSL_PKEY_PARAM_RSA_N));
      a->Add(CKA_PUBLIC_EXPONENT, BnParam(key, OSSL_PKEY_PARAM_RSA_E));
      // Covers encryption only; the matching sign or verify flag is added by ImportKey for every
      // key type.
      a->AddBool(want_private ? CKA_DECRYPT : CKA_ENCRYPT, true);
      // The modulus and public exponent above belong to both halves; everything below is secret.
      if (!want_private) return;
      a->Add(CKA_PRIVATE_EXPONENT, BnParam(key, OSSL_PKEY_PARAM_RSA_D));
      // The names must stay paired with their primes: exponent 1 is d mod (prime 1 - 1), exponent
      // 2 is the same for prime 2, and the coefficient is the inverse of prime 2 modulo prime 1.
      a->Add(CKA_PRIME_1, BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
      a->Add(CKA_PRIME_2, BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
      a->Add(CKA_EXPONENT_1, BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
      a->Add(CKA_EXPONENT_2, BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
      a->Add(CKA_COEFFICIENT, BnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
      return;
    case EVP_PKEY_EC:
      a->AddUlong(CKA_KEY_TYPE, CKK_EC);
      a->Add(CKA_EC_PARAMS, EcParams(key));
      // A private EC object carries the scalar and no point. The conditional evaluates only the
      // chosen side.
      a->Add(want_private ? CKA_VALUE : CKA_EC_POINT,
             want_private ? BnParam(key, OSSL_PKEY_PARAM_PRIV_KEY) : EcPoint(key));
      return;
    case EVP_PKEY_DSA:
      a->AddUlong(CKA_KEY_TYPE, CKK_DSA);
      a->Add(CKA_PRIME, BnParam(key, OSSL_PKEY_PARAM_FFC_P));
      a->Add(CKA_SUBPRIME, BnParam(key, OSSL_PKEY_PARAM_FFC_Q));
      a->Add(CKA_BASE, BnParam(key, OSSL_PKEY_PARAM_FFC_G));
      // DSA uses CKA_VALUE for both halves: x in a private key object and y in a public one. Only
      // the object's class tells them apart.
      a->Add(CKA_VALUE, BnParam(key, want_private ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_PUB_KEY));
      return;
    // ImportKey builds its public template before it creates anything, so an unsupported key type
    // ends here with the token unchanged.
    default: throw Failure{"only RSA, EC and DSA keys can be imported"};
  }
}

// The new handle is not needed and is dropped; what tells the user which of several objects was
// refused.
void Create(Session &s, AttributeList &a, const char *what) {
  CK_OBJECT_HANDLE object = 0;
  Check(s.p11().C_CreateObject(s.handle, a.data(), a.size(), &object), std::string("C_CreateObject (") + what + ")");
}

// CKA_TOKEN makes the object outlive the session, and CKA_PRIVATE hides it until login. An empty
// id is left out altogether rather than stored as an empty attribute.
void Common(AttributeList *a, CK_OBJECT_CLASS cls, bool is_private, const std::string &label, const Bytes &id) {
  a->AddUlong(CKA_CLASS, cls);
  a->AddBool(CKA_TOKEN, true);
  a->AddBool(CKA_PRIVATE, is_private);
  a->Add(CKA_LABEL, label);
  if (!id.empty()) a->Add(CKA_ID, id);
}

void ImportCertificate(Session &s, X509 *cert, const std::string &label, const Bytes &id) {
  AttributeList a;
  // An ID from the command line wins; otherwise it comes from the certificate's own public key.
  Common(&a, CKO_CERTIFICATE, false, label, id.empty() ? KeyId(X509_get_X509_PUBKEY(cert)) : id);
  a.AddUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  // These names and the serial number belong to cert and are not freed here.
  X509_NAME *subject = X509_get_subject_name(cert), *issuer = X509_get_issuer_name(cert);
  const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);
  a.Add(CKA_SUBJECT,
        Der(i2d_X509_NAME(subject, nullptr), [&](unsigned char **p) { return i2d_X509_NAME(subject, p); }));
  a.Add(CKA_ISSUER, Der(i2d_X509_NAME(issuer, nullptr), [&](unsigned char **p) { return i2d_X509_NAME(issuer, p); }));
  // Stored as a whole DER INTEGER with its tag and length, so serial number 5 is 02 01 05.
  a.Add(CKA_SERIAL_NUMBER,
        Der(i2d_ASN1_INTEGER(serial, nullptr), [&](unsigned char **p) { return i2d_ASN1_INTEGER(serial, p); }));
  a.Add(CKA_VALUE, Der(i2d_X509(cert, nullptr), [&](unsigned char **p) { return i2d_X509(cert, p); }));
  Create(s, a, "certificate");
}

void ImportKey(Session &s, EVP_PKEY *key, bool with_private, const std::string &label, const Bytes &given_id) {
  // Both halves get this one ID and the same label, which is what ties the pair together on the
  // token.
  Bytes id = given_id.empty() ? KeyIdOf(key) : given_id;
  AttributeList pub;
  Common(&pub, CKO_PUBLIC_KEY, false, label, id);
  pub.AddBool(CKA_VERIFY, true);
  KeyParts(key, false, &pub);
  if (with_private) {
    AttributeList priv;
    Common(&priv, CKO_PRIVATE_KEY, true, label, id);
    // Sensitive and not extractable: once imported, the token must not reveal the private value in
    // plain text, and RunExport has no path for private keys either.
    priv.AddBool(CKA_SENSITIVE, true);
    priv.AddBool(CKA_EXTRACTABLE, false);
    priv.AddBool(CKA_SIGN, true);
    KeyParts(key, true, &priv);
    // The private key goes first, so if the token refuses it no public key is left behind without
    // its partner.
    Create(s, priv, "private key");
  }
  Create(s, pub, "public key");
}

// PublicKeyOf rebuilds an OpenSSL key from a public key object.
Owned<EVP_PKEY> PublicKeyOf(Session &s, CK_OBJECT_HANDLE o) {
  // The fallback matches none of the types below and ends in the "only RSA, EC and DSA" failure.
  CK_KEY_TYPE type = ReadUlong(s.p11(), s.handle, o, CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION);
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // The builder keeps only pointers to the numbers pushed into it, so they must live until
  // OSSL_PARAM_BLD_to_param has copied them. Growing the vector moves the owners, not the BIGNUMs.
  std::vector<Owned<BIGNUM>> numbers;
  // Reads one big-endian attribute and pushes it under OpenSSL's name for it.
  auto bn = [&](const char *name, CK_ATTRIBUTE_TYPE attr) {
    Bytes v;
    if (!ReadAttribute(s.p11(), s.handle, o, attr, &v)) throw Failure{"the public key lacks an attribute"};
    numbers.emplace_back(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
    OSSL_PARAM_BLD_push_BN(bld.get(), name, numbers.back().get());
  };
  // point and group sit outside the EC branch for the same reason as numbers: the builder refers
  // to their memory until the parameters are built.
  Bytes params, point;
  std::string group;
  const char *algorithm = nullptr;
  if (type == CKK_RSA) {
    algorithm = "RSA";
    bn(OSSL_PKEY_PARAM_RSA_N, CKA_MODULUS);
    bn(OSSL_PKEY_PARAM_RSA_E, CKA_PUBLIC_EXPONENT);
  } else if (type == CKK_DSA) {
    algorithm = "DSA";
    bn(OSSL_PKEY_PARAM_FFC_P, CKA_PRIME);
    bn(OSSL_PKEY_PARAM_FFC_Q, CKA_SUBPRIME);
    bn(OSSL_PKEY_PARAM_FFC_G, CKA_BASE);
    bn(OSSL_PKEY_PARAM_PUB_KEY, CKA_VALUE);
  } else if (type == CKK_EC && ReadAttribute(s.p11(), s.handle, o, CKA_EC_PARAMS, &params) &&
             ReadAttribute(s.p11(), s.handle, o, CKA_EC_POINT, &point)) {
    algorithm = "EC";
    const unsigned char *p = params.data();
    Owned<ASN1_OBJECT> curve(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.size())));
    p = point.data();
    Owned<ASN1_OCTET_STRING> os(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(point.size())));
    if (!curve || !os) throw Failure{"the EC public key's parameters or point are not DER"};
    // The provider wants the curve by name, so this undoes EcParams: the identifier for P-256
    // becomes "prime256v1".
    group = OBJ_nid2sn(OBJ_obj2nid(curve.get()));
    // Drops the OCTET STRING wrapper, so 67 bytes for P-256 become the 65 of the point itself. os
    // has its own copy, so overwriting point is fine.
    point.assign(os->data, os->data + os->length);
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  } else {
    throw Failure{"only RSA, EC and DSA public keys can be exported"};
  }
  Owned<OSSL_PARAM> built(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
  EVP_PKEY *key = nullptr;
  // The tests run in order and stop at the first failure, so fromdata never sees a null context or
  // null parameters.
  if (!built || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, built.get()) != 1) {
    throw Failure{"cannot rebuild the public key from its attributes"};
  }
  return Owned<EVP_PKEY>(key);
}

// CertificateOf parses a certificate object's value.
Owned<X509> CertificateOf(Session &s, CK_OBJECT_HANDLE o) {
  Bytes value;
  Owned<X509> cert;
  // A value that cannot be read and one that does not parse both leave cert empty and end in the
  // same failure.
  if (ReadAttribute(s.p11(), s.handle, o, CKA_VALUE, &value)) {
    const unsigned char *p = value.data();
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(value.size())));
  }
  if (!cert) throw Failure{"the certificate's value is not DER"};
  return cert;
}

// write must return 1 on success, as OpenSSL's BIO writers do. With --out the file is created or
// truncated; without it the output goes to stdout, which BIO_NOCLOSE keeps open when the BIO is
// freed.
void WriteOut(const Args &args, const std::function<int(BIO *)> &write) {
  Owned<BIO> out(args.Has("out") ? BIO_new_file(args.Get("out").c_str(), "wb") : BIO_new_fp(stdout, BIO_NOCLOSE));
  if (!out) throw Failure{"cannot write " + args.Get("out") + ": " + strerror(errno)};
  // The flush is checked as well, because buffered data may meet a full disk only then.
  if (write(out.get()) != 1 || BIO_flush(out.get()) != 1) throw Failure{"cannot write the output"};
}

}  // namespace

// The options are checked before ReadPin, so a wrong --class fails without a PIN prompt or a
// login.
int RunList(const Args &args) {
  CK_SLOT_ID slot = SlotOption(args);
  AttributeList match;
  Selection(args, &match);
  Session s(args, slot, ReadPin(args, kUserPin));
  std::vector<CK_OBJECT_HANDLE> objects = FindObjects(s.p11(), s.handle, match);
  // The widths must match those of the row format below, or the columns drift apart.
  printf("%-8s %-8s %5s  %-24s %-40s %s\n", "class", "type", "bits", "label", "id", "flags");
  for (CK_OBJECT_HANDLE o : objects) {
    CK_OBJECT_CLASS cls = ReadUlong(s.p11(), s.handle, o, CKA_CLASS, CK_UNAVAILABLE_INFORMATION);
    bool is_key = cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
    // Certificates and data objects have no key type. The 0 is only a filler and equals CKK_RSA,
    // so is_key and not type must decide what is printed.
    CK_KEY_TYPE type = is_key ? ReadUlong(s.p11(), s.handle, o, CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION) : 0;
    Bytes label, id;
    ReadAttribute(s.p11(), s.handle, o, CKA_LABEL, &label);
    ReadAttribute(s.p11(), s.handle, o, CKA_ID, &id);
    unsigned long bits = is_key ? KeyBits(s, o, cls, type) : 0;
    // The temporary strings behind the c_str() calls live until printf returns.
    printf("%-8s %-8s %5s  %-24s %-40s %s\n", ClassText(cls), is_key ? KeyTypeText(type) : "-",
           bits ? std::to_string(bits).c_str() : "-", std::string(label.begin(), label.end()).c_str(),
           id.empty() ? "-" : Hex(id).c_str(), FlagText(s, o).c_str());
  }
  printf("%zu objects\n", objects.size());
  return 0;
}

int RunImport(const Args &args) {
  CK_SLOT_ID slot = SlotOption(args);
  if (!args.Has("file")) throw Failure{"--file FILE is needed"};
  std::string path = args.Get("file");
  // The file is parsed before the PIN is read, so a bad file never costs a login.
  Loaded loaded = LoadFile(path);
  // An empty ID asks the import functions to derive one from the public key.
  Bytes id = args.Has("id") ? HexOption(args, "id") : Bytes();
  // The default label is the file name: "/tmp/ca.pem" gives "ca.pem". Without a slash rfind
  // returns npos, and npos + 1 wraps to 0, which keeps the whole path.
  std::string label = args.Has("label") ? args.Get("label") : path.substr(path.rfind('/') + 1);
  Session s(args, slot, ReadPin(args, kUserPin));
  if (loaded.cert) {
    ImportCertificate(s, loaded.cert.get(), label, id);
    printf("Slot %lu: certificate '%s' imported\n", static_cast<unsigned long>(slot), label.c_str());
  } else {
    ImportKey(s, loaded.key.get(), loaded.is_private, label, id);
    printf("Slot %lu: %s '%s' imported\n", static_cast<unsigned long>(slot),
           loaded.is_private ? "private key and its public key" : "public key", label.c_str());
  }
  return 0;
}

int RunExport(const Args &args) {
  CK_SLOT_ID slot = SlotOption(args);
  AttributeList match;
  NamedSelection(args, &match);
  Session s(args, slot, ReadPin(args, kUserPin));
  std::vector<CK_OBJECT_HANDLE> exportable;
  for (CK_OBJECT_HANDLE o : FindObjects(s.p11(), s.handle, match)) {
    CK_OBJECT_CLASS cls = ReadUlong(s.p11(), s.handle, o, CKA_CLASS, CK_UNAVAILABLE_INFORMATION);
    // Private and secret keys are dropped from the matches, so a label shared by a key pair still
    // leaves just the public half.
    if (cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY) exportable.push_back(o);
  }
  // The output holds a single object, so the match must be unique. A certificate and a public key
  // with the same label count as 2 and need --class to tell them apart.
  if (exportable.size() != 1) {
    throw Failure{exportable.empty() ? "no certificate or public key matches"
                                     : std::to_string(exportable.size()) + " objects match: add --class or --id"};
  }
  CK_OBJECT_HANDLE o = exportable[0];
  bool der = args.Has("der");
  if (ReadUlong(s.p11(), s.handle, o, CKA_CLASS, 0) == CKO_CERTIFICATE) {
    Owned<X509> cert = CertificateOf(s, o);
    // Both writers return 1 on success, as WriteOut expects; PEM is the default and --der switches
    // the encoding.
    WriteOut(args, [&](BIO *b) { return der ? i2d_X509_bio(b, cert.get()) : PEM_write_bio_X509(b, cert.get()); });
  } else {
    Owned<EVP_PKEY> key = PublicKeyOf(s, o);
    WriteOut(args, [&](BIO *b) { return der ? i2d_PUBKEY_bio(b, key.get()) : PEM_write_bio_PUBKEY(b, key.get()); });
  }
  return 0;
}

// Deletes every match without asking. The two halves of an imported key share label and ID, so
// both go unless --class narrows the choice.
int RunDelete(const Args &args) {
  CK_SLOT_ID slot = SlotOption(args);
  AttributeList match;
  NamedSelection(args, &match);
  Session s(args, slot, ReadPin(args, kUserPin));
  std::vector<CK_OBJECT_HANDLE> objects = FindObjects(s.p11(), s.handle, match);
  if (objects.empty()) throw Failure{"no object matches"};
  // Stops at the first refusal; objects destroyed before it stay deleted, and the count below is
  // not printed.
  for (CK_OBJECT_HANDLE o : objects) Check(s.p11().C_DestroyObject(s.handle, o), "C_DestroyObject");
  printf("Slot %lu: %zu objects deleted\n", static_cast<unsigned long>(slot), objects.size());
  return 0;
}
