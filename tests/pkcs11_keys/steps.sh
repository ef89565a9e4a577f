# Shared by the client scripts of this folder: a scratch keystore folder
# (removed on exit), the PINs, and the step helpers that count failures.
# Source it after setting `name`; the script then works in the scratch
# folder, and finish ends it with the verdict.
root=$(mktemp -d "/tmp/zyn_${name}_XXXXXX")
trap 'rm -rf "$root"' EXIT
cd "$root" || exit 1
export ZYN_PKCS11_ROOT=$root
so_pin=Abcdefgh12345678
pin=Zyxwvuts98765432
failures=0

fail() { echo "FAIL $1"; failures=$((failures + 1)); }
# step <what> <command...>: the command must succeed; its output is kept in $root/out.
step() {
  local what=$1; shift
  if "$@" >"$root/out" 2>&1; then echo "ok   $what"; else fail "$what"; sed 's/^/     /' "$root/out"; fi
}
# shows <what> <extended regex>: the last output must match.
shows() {
  if grep -Eq "$2" "$root/out"; then echo "ok   $1"; else fail "$1: no match for '$2' in:"; sed 's/^/     /' "$root/out"; fi
}
# same <what> <file> <file>: the two files hold the same bytes.
same() { if cmp -s "$2" "$3"; then echo "ok   $1"; else fail "$1"; fi; }
# init_token <slot>: a token with the SO PIN and the user PIN.
init_token() {
  step "init token" pkcs11-tool --module "$lib" --slot "$1" --init-token --label "$name$1" --so-pin "$so_pin"
  step "init user PIN" pkcs11-tool --module "$lib" --slot "$1" --init-pin --so-pin "$so_pin" --pin "$pin"
}
finish() {
  if [ $failures -eq 0 ]; then echo "all passed"; exit 0; fi
  echo "$failures failed"; exit 1
}
