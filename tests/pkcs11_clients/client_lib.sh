# Shared by the client tests: a fresh keystore folder, a FIPS-slot token made
# with zyn-token holding an RSA key with its certificate and an EC key, and
# the check helpers. Source it with the library and zyn-token paths as $1, $2.
lib=$1
zyn_token=$2
so_pin=So1Pin2Client3Abc
user_pin=Us3rPinClient9xyZ
failures=0
root=$(mktemp -d /tmp/zyn_client_XXXXXX)
trap 'cleanup_hook; rm -rf "$root"' EXIT
cleanup_hook() { :; }
export ZYN_PKCS11_ROOT=$root

skip_without() {  # skip_without <program> <Debian package>
  if ! command -v "$1" >/dev/null; then echo "SKIPPED: $1 is not installed (Debian package $2)"; exit 77; fi
}
check() {  # check <what> <command...>: the command must succeed; its output is kept in $root/out
  local what=$1; shift
  if "$@" >"$root/out" 2>&1; then echo "ok   $what"; else echo "FAIL $what"; sed 's/^/     /' "$root/out"; failures=$((failures + 1)); fi
}
holds() {  # holds <what> <extended regex>: the last output must match
  if grep -Eq -- "$2" "$root/out"; then echo "ok   $1"; else echo "FAIL $1: no match for '$2' in:"; sed 's/^/     /' "$root/out"; failures=$((failures + 1)); fi
}
finish() {
  echo "$failures failed checks"
  [ "$failures" -eq 0 ]
}

# prepare_token <label>: slot 1 initialised with the PINs above, holding
# "rsa key" (private and public key, certificate) and "ec key" (key pair).
prepare_token() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$root/rsa.key" -out "$root/rsa.crt" -subj "/CN=zyn client" \
    -days 2 >/dev/null 2>&1
  openssl ecparam -name prime256v1 -genkey -noout -out "$root/ec.key"
  export SO="$so_pin" UP="$user_pin"
  check "zyn-token init" "$zyn_token" init --slot 1 --label "$1" --so-pin-env SO
  check "zyn-token init-pin" "$zyn_token" init-pin --slot 1 --so-pin-env SO --pin-env UP
  check "zyn-token import the RSA key" "$zyn_token" import --slot 1 --file "$root/rsa.key" --label "rsa key" --pin-env UP
  check "zyn-token import its certificate" "$zyn_token" import --slot 1 --file "$root/rsa.crt" --label "rsa key" \
    --pin-env UP
  check "zyn-token import the EC key" "$zyn_token" import --slot 1 --file "$root/ec.key" --label "ec key" --pin-env UP
}
