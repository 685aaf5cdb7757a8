#!/usr/bin/env bash
# FTP throughput: a 1 GiB file over vsftpd on 127.0.0.1 (passive mode, the
# local test account), downloaded and uploaded by kivo-webcopy and by curl,
# alternating in one run.
#
#   bench/ftp-transfer.sh [KIVO_WEBCOPY] [ROUNDS]
#
# KIVO_WEBCOPY defaults to build/release/tools/kivo-webcopy; ROUNDS to 5.
# Needs root (vsftpd) and the account of scripts/test-accounts. Prints MB/s
# (10^6 bytes per second, wall clock) and CPU seconds (user + system) of every
# run, the medians and the ratios of kivo-webcopy's medians to curl's.
set -euo pipefail
cd "$(dirname "$0")/.."

tool="${1:-build/release/tools/kivo-webcopy}"
rounds="${2:-5}"
size=$((1024 * 1024 * 1024))
user=kivotest
pass=kivo-test-pass
[ -x "$tool" ] || { echo "no executable at $tool (build the kivo-webcopy target first)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "vsftpd needs root" >&2; exit 2; }
id "$user" >/dev/null 2>&1 || { echo "no account $user (scripts/test-accounts)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kivo-bench-ftp-XXXXXX")"
ftpd_pid=""
cleanup() {
  if [ -n "$ftpd_pid" ]; then kill "$ftpd_pid" 2>/dev/null || true; wait "$ftpd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"
mkdir -p "$work/root/up" "$work/empty" "$work/out" "$work/anon"
chmod 777 "$work/root" "$work/root/up"
head -c "$size" /dev/urandom > "$work/root/big.bin"
chmod 644 "$work/root/big.bin"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat > "$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
anon_root=$work/anon
local_enable=YES
write_enable=YES
local_umask=022
local_root=$work/root
pasv_enable=YES
seccomp_sandbox=NO
secure_chroot_dir=$work/empty
pam_service_name=vsftpd
xferlog_enable=NO
CONF
vsftpd "$work/vsftpd.conf" &
ftpd_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "ftp://$user:$pass@127.0.0.1:$port/" && break
  sleep 0.1
done

base="ftp://$user:$pass@127.0.0.1:$port"
now() { date +%s.%N; }
mbps() { python3 -c "print(f'{$size / ($2 - $1) / 1e6:.1f}')"; }
cpu() { awk '{printf "%.2f", $1 + $2}' "$work/cpu"; }
timed() { /usr/bin/time -o "$work/cpu" -f "%U %S" "$@"; }
check() { [ "$(stat -c %s "$1")" = "$size" ] || { echo "$2: wrong size" >&2; exit 1; }; }

declare -a kd cd_ ku cu kdc cdc kuc cuc
for r in $(seq "$rounds"); do
  rm -f "$work/out/big.bin"
  t0=$(now); timed "$tool" get "$base/big.bin" -d "$work/out" -q; t1=$(now)
  check "$work/out/big.bin" "kivo-webcopy get"; kd+=("$(mbps "$t0" "$t1")"); kdc+=("$(cpu)")
  rm -f "$work/out/big.bin"
  t0=$(now); timed curl -s -o "$work/out/big.bin" "$base/big.bin"; t1=$(now)
  check "$work/out/big.bin" "curl get"; cd_+=("$(mbps "$t0" "$t1")"); cdc+=("$(cpu)")

  rm -f "$work/root/up/big.bin"
  t0=$(now); timed "$tool" put "$work/out/big.bin" "$base/up/" -q; t1=$(now)
  check "$work/root/up/big.bin" "kivo-webcopy put"; ku+=("$(mbps "$t0" "$t1")"); kuc+=("$(cpu)")
  rm -f "$work/root/up/big.bin"
  t0=$(now); timed curl -s -T "$work/out/big.bin" "$base/up/big.bin"; t1=$(now)
  check "$work/root/up/big.bin" "curl put"; cu+=("$(mbps "$t0" "$t1")"); cuc+=("$(cpu)")
  rm -f "$work/root/up/big.bin"
  echo "round $r: download kivo-webcopy ${kd[-1]} MB/s (${kdc[-1]} s CPU), curl ${cd_[-1]} MB/s (${cdc[-1]} s CPU);" \
       "upload kivo-webcopy ${ku[-1]} MB/s (${kuc[-1]} s CPU), curl ${cu[-1]} MB/s (${cuc[-1]} s CPU)"
done

python3 - "${kd[*]}" "${cd_[*]}" "${kdc[*]}" "${cdc[*]}" "${ku[*]}" "${cu[*]}" "${kuc[*]}" "${cuc[*]}" <<'PY'
import statistics, sys
a = [[float(x) for x in s.split()] for s in sys.argv[1:9]]
m = [statistics.median(x) for x in a]
print(f"download median: kivo-webcopy {m[0]:.1f} MB/s, curl {m[1]:.1f} MB/s, ratio {m[0] / m[1]:.2f}; "
      f"CPU {m[2]:.2f} s / {m[3]:.2f} s")
print(f"upload median: kivo-webcopy {m[4]:.1f} MB/s, curl {m[5]:.1f} MB/s, ratio {m[4] / m[5]:.2f}; "
      f"CPU {m[6]:.2f} s / {m[7]:.2f} s")
PY
