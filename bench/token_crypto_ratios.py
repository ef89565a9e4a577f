#!/usr/bin/env python3
"""Interleaved rounds of the PKCS#11 crypto benchmarks of the shared bench kit (p11bench,
osslbench, built by its build.sh) on our token, SoftHSMv2 and raw OpenSSL; the order of the
three rotates between rounds. Prints median ops/s and the medians of the per-round ratios.

usage: token_crypto_ratios.py <kit folder> <our library> <rounds> <seconds per benchmark>
"""
import json, os, statistics, subprocess, sys, tempfile
B = sys.argv[1]
OURS, ROUNDS, SECS = sys.argv[2], int(sys.argv[3]), sys.argv[4]
NAMES = os.environ.get("NAMES", "digest_sha256_64,hmac_sha256_64,aes128_ecb_16,digest_sha256_1m,aes128_cbc_pad_1m,aes256_gcm_1m,rsa2048_sign_sha256,ecdsa_p256_sign")  # a comma-separated subset may be given
d = tempfile.mkdtemp()
os.makedirs(f"{d}/shsm/tokens"); os.makedirs(f"{d}/ours")
open(f"{d}/shsm/softhsm2.conf", "w").write(f"directories.tokendir = {d}/shsm/tokens\nobjectstore.backend = file\nlog.level = ERROR\n")
PINS = ["--so-pin", "Abcdefgh12345678", "--user-pin", "Userpin987654321"]
def env(mod):
    e = dict(os.environ); e["SOFTHSM2_CONF"] = f"{d}/shsm/softhsm2.conf"; e["ZYN_PKCS11_ROOT"] = f"{d}/ours"
    e["ZYN_P11_SIGNATURE_FORMAT"] = "pkcs11"; return e
def run(mod, init=False):
    if mod == "ossl":
        cmd = [f"{B}/osslbench", "--json", "--seconds", SECS, "--reps", "1", "--only", NAMES]
    else:
        cmd = [f"{B}/p11bench", "--module", OURS if mod == "ours" else "/usr/lib/softhsm/libsofthsm2.so"] + PINS + \
              (["--slot", "0"] if mod == "ours" else []) + (["--init"] if init else []) + \
              ["--json", "--seconds", SECS, "--reps", "1", "--population", "10", "--only", NAMES]
    r = subprocess.run(cmd, env=env(mod), capture_output=True, text=True)
    try: return json.loads(r.stdout.strip().splitlines()[-1])
    except Exception: print(mod, r.stderr[-500:], file=sys.stderr); return {}
run("ours", True); run("shsm", True)
rounds = []
for i in range(ROUNDS):
    order = [["ours", "shsm", "ossl"], ["shsm", "ossl", "ours"], ["ossl", "ours", "shsm"]][i % 3]
    rounds.append({m: run(m) for m in order})
    print(f"# round {i+1} done", file=sys.stderr)
def val(x):
    if isinstance(x, dict):
        for k in ("ops", "ops_per_s", "median"):
            if k in x: return x[k]
        return None
    return x
keys = [k for k in rounds[0]["ours"].keys()]
print(f"{'benchmark':28s} {'ours':>12s} {'softhsm':>12s} {'openssl':>12s} {'ours/shsm':>10s} {'ours/ossl':>10s}")
for k in keys:
    o = [val(r["ours"].get(k)) for r in rounds]; s = [val(r["shsm"].get(k)) for r in rounds]; q = [val(r["ossl"].get(k)) for r in rounds]
    def med(v): v = [x for x in v if isinstance(x, (int, float))]; return statistics.median(v) if v else float("nan")
    rs = [a / b for a, b in zip(o, s) if isinstance(a, (int, float)) and isinstance(b, (int, float)) and b]
    rq = [a / b for a, b in zip(o, q) if isinstance(a, (int, float)) and isinstance(b, (int, float)) and b]
    print(f"{k:28s} {med(o):12.1f} {med(s):12.1f} {med(q):12.1f} {med(rs):10.2f} {med(rq):10.2f}")
