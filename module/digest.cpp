// Object names and message digests: entries 7, 9-21, 176, 261, 267, 278, 279.
#include <openssl/objects.h>

#include "module.h"

using zyn::mod::FetchDigest;
using zyn::mod::OurDigest;
using zyn::mod::ThreadDigest;

const char *Mod_OBJ_nid2sn(int n) { return OBJ_nid2sn(n); }

int Mod_OBJ_txt2nid(const char *s) { return s != nullptr ? OBJ_txt2nid(s) : NID_undef; }

ASN1_OBJECT *Mod_OBJ_txt2obj(const char *s, int no_name) { return s != nullptr ? OBJ_txt2obj(s, no_name) : nullptr; }

void Mod_ASN1_OBJECT_free(ASN1_OBJECT *a) { ASN1_OBJECT_free(a); }

int Mod_OBJ_obj2txt(char *buf, int buf_len, const ASN1_OBJECT *a, int no_name) {
  if (a == nullptr || buf_len < 0 || (buf == nullptr && buf_len > 0)) return -1;
  return OBJ_obj2txt(buf, buf_len, a, no_name);
}

const EVP_MD *Mod_EVP_get_digestbyname(const char *name) { return FetchDigest(name); }

EVP_MD_CTX *Mod_EVP_MD_CTX_new(void) { return EVP_MD_CTX_new(); }

int Mod_EVP_MD_CTX_free(EVP_MD_CTX *ctx) {
  EVP_MD_CTX_free(ctx);
  return 1;
}

int Mod_EVP_MD_CTX_copy(EVP_MD_CTX *out, const EVP_MD_CTX *in) {
  if (out == nullptr || in == nullptr) return 0;
  return EVP_MD_CTX_copy(out, in);
}

// The old init and cleanup both returned a context to its empty state.
void Mod_EVP_MD_CTX_init(EVP_MD_CTX *ctx) {
  if (ctx != nullptr) EVP_MD_CTX_reset(ctx);
}

int Mod_EVP_MD_CTX_cleanup(EVP_MD_CTX *ctx) {
  if (ctx != nullptr) EVP_MD_CTX_reset(ctx);
  return 1;
}

int Mod_EVP_MD_type(const EVP_MD *md) { return md != nullptr ? EVP_MD_get_type(md) : NID_undef; }

int Mod_EVP_MD_size(const EVP_MD *md) { return md != nullptr ? EVP_MD_get_size(md) : -1; }

int Mod_EVP_MD_block_size(const EVP_MD *md) { return md != nullptr ? EVP_MD_get_block_size(md) : -1; }

// A context holds the thread's own copy of its digest; callers see ours.
const EVP_MD *Mod_EVP_MD_CTX_md(const EVP_MD_CTX *ctx) {
  return ctx != nullptr ? OurDigest(EVP_MD_CTX_get0_md(ctx)) : nullptr;
}

// EVP_DigestInit is a reset and EVP_DigestInit_ex; a context that holds no
// digest and no key context (new, or emptied by a final or a cleanup) is
// already reset, so it skips wiping an empty context a second time.
int Mod_EVP_DigestInit(EVP_MD_CTX *ctx, const EVP_MD *type) {
  const EVP_MD *md = ThreadDigest(OurDigest(type));
  if (ctx == nullptr || md == nullptr) return 0;
  if (EVP_MD_CTX_get0_md(ctx) == nullptr && EVP_MD_CTX_get_pkey_ctx(ctx) == nullptr) {
    return EVP_DigestInit_ex(ctx, md, nullptr);
  }
  return EVP_DigestInit(ctx, md);
}

int Mod_EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *d, size_t cnt) {
  if (ctx == nullptr || (d == nullptr && cnt != 0)) return 0;
  return EVP_DigestUpdate(ctx, d, cnt);
}

int Mod_EVP_DigestFinal(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s) {
  if (ctx == nullptr || md == nullptr || EVP_MD_CTX_get0_md(ctx) == nullptr) return 0;
  return EVP_DigestFinal(ctx, md, s);
}

namespace {

struct DigestVisit {
  ZYN_DigestVisitor fn;
  void *arg;
};

// Hands the visitor the module's own digest for each name; aliases (no
// digest, a target name) pass through as they are.
void VisitDigest(const EVP_MD *md, const char *from, const char *to, void *arg) {
  auto *visit = static_cast<DigestVisit *>(arg);
  visit->fn(md != nullptr ? OurDigest(md) : nullptr, from, to, visit->arg);
}

}  // namespace

void Mod_EVP_MD_do_all_sorted(ZYN_DigestVisitor fn, void *arg) {
  if (fn == nullptr) return;
  DigestVisit visit{fn, arg};
  EVP_MD_do_all_sorted(VisitDigest, &visit);
}
