#!/usr/bin/env bash
# A silent install from the local backend into a fresh machine root.
#   tools/demo_install.sh BUILD_DIR
# Builds a data folder with real component archives, starts the devbackend (backend API,
# component archives, analytics collector) on loopback, runs the installer in silent mode and
# prints a summary: what was installed, where, the installer's exit code and its log. What the
# steps say goes to files in the work folder.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:?usage: demo_install.sh BUILD_DIR}
[[ "$build_dir" = /* ]] || build_dir="$here/$build_dir"
installer="$build_dir/src/PlaynookInstaller.exe"

work=$(mktemp -d "${TMPDIR:-/tmp}/playnook-demo.XXXXXX")
backend_pid=""
cleanup() {
  if [[ -n "$backend_pid" ]]; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

"$build_dir/tools/devbackend/components/make_component_data" \
  --peers "$build_dir/peers/product" --out "$work/data" >"$work/components.txt"

"$build_dir/tools/devbackend/devbackend" --data "$work/data" --components "$work/data/components" \
  --collector-port 0 --collector-key "$here/tests/keys/analytics_test_private.pem" \
  --ports-file "$work/ports.json" >"$work/devbackend.out" 2>"$work/devbackend.err" &
backend_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/ports.json" ]] && break
  sleep 0.1
done
[[ -s "$work/ports.json" ]] || { echo "demo: the devbackend did not start" >&2; cat "$work/devbackend.err" >&2; exit 1; }
port_of() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" "$work/ports.json"; }
http_port=$(port_of http_port)
collector_port=$(port_of collector_port)

machine="$work/machine"
mkdir -p "$machine"
set +e
PLAYNOOK_MACHINE="$machine" \
PLAYNOOK_API_BASE="http://127.0.0.1:$http_port" \
PLAYNOOK_ANALYTICS_ENDPOINT="127.0.0.1:$collector_port" \
PLAYNOOK_ANALYTICS_RSA_PUBLIC_KEY_FILE="$here/tests/keys/analytics_test_public.pem" \
  "$installer" 2>"$work/installer.err"
code=$?
set -e

echo "demo: silent install from the local backend into the machine root $machine"
echo "demo: installed:"
(cd "$machine" && find drive_c drive_d -path '*/AppData/Local/Temp' -prune -o -type f -print 2>/dev/null |
  grep -E 'Program Files|Desktop|Start Menu' | sort | sed 's/^/  /') || true
echo "demo: installer exit code $code"
log=$(find "$machine" -name 'cobblet_install*.log' -print -quit 2>/dev/null || true)
[[ -n "$log" ]] && echo "demo: installer log $log"
exit "$code"
