// The error queue and memory release: entries 77-86 and 203.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "module.h"

unsigned long Mod_ERR_get_error(void) { return ERR_get_error(); }

unsigned long Mod_ERR_peek_error(void) { return ERR_peek_error(); }

unsigned long Mod_ERR_peek_last_error(void) { return ERR_peek_last_error(); }

// With a null buffer the old function answered from a static buffer, which
// threads share; a thread-local one keeps the same contract safely.
char *Mod_ERR_error_string(unsigned long e, char *buf) {
  static thread_local char own[256];
  char *out = buf != nullptr ? buf : own;
  ERR_error_string_n(e, out, 256);
  return out;
}

void Mod_ERR_error_string_n(unsigned long e, char *buf, size_t len) {
  if (buf != nullptr && len > 0) ERR_error_string_n(e, buf, len);
}

const char *Mod_ERR_lib_error_string(unsigned long e) { return ERR_lib_error_string(e); }

// OpenSSL 3 keeps no function codes in errors; it answers null.
const char *Mod_ERR_func_error_string(unsigned long e) { return ERR_func_error_string(e); }

const char *Mod_ERR_reason_error_string(unsigned long e) { return ERR_reason_error_string(e); }

void Mod_ERR_clear_error(void) { ERR_clear_error(); }

// Thread state is released by OpenSSL itself when a thread ends.
void Mod_ERR_remove_state(unsigned long) {}

void Mod_CRYPTO_free(void *ptr) { OPENSSL_free(ptr); }
