#!/usr/bin/env bash
# scripts/demo as a newcomer meets it: the commands it prints, run as pasted
# in order from another terminal (no PATH to this build), issue the first card
# on the simulated encoder and show the service's status; then the README's
# first example, run the same way, takes the next serial. What the demo builds
# does not pull in the window.
# usage: check-demo.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$1 build=$(cd "$2" && pwd)
home=$(mktemp -d)
demo=""
holder=""
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  # The demo runs until Ctrl-C: SIGINT to its process group, as a terminal sends it.
  if [ -n "$demo" ]; then
    kill -INT -- "-$demo" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$demo" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; echo "--- demo said:" >&2; cat "$home/demo.out" >&2 || true; exit 1; }

# The port stays bound (not listening) by a holder of ours until the end, so no
# other program can take it between choosing and binding; the demo's quarvel
# binds it beside the holder (both set SO_REUSEADDR).
python3 -c 'import os, socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 0))
open(sys.argv[1] + ".new", "w").write(str(s.getsockname()[1])); os.rename(sys.argv[1] + ".new", sys.argv[1])
time.sleep(86400)' "$home/port" &
holder=$!
for _ in $(seq 200); do [ -f "$home/port" ] && break; sleep 0.05; done
port=$(cat "$home/port")
BUILD_DIR=$build DEMO_HOME=$home/demo DEMO_PORT=$port setsid "$source/scripts/demo" > "$home/demo.out" 2>&1 &
demo=$!
for _ in $(seq 600); do grep -q '门锁接口监听服务器已经启动' "$home/demo.out" && break; sleep 0.1; done
grep -q '门锁接口监听服务器已经启动' "$home/demo.out" || fail "the interface did not start"

# The service's stdout is the demo's own: its start line comes only once the port listens.
if [ -f "$build/build.ninja" ]; then
  ! ninja -C "$build" -t inputs bin/quarvel | grep -q 'quarvel-window' || fail "building quarvel builds the window too"
fi

# As pasted in a terminal that has only the system's PATH.
run() { env -i HOME="$HOME" PATH=/usr/bin:/bin bash -c "$1"; }
mapfile -t commands < <(sed -n '/^Lay a blank card/,/^[^ ]/{s/^  //p}' "$home/demo.out")
[ ${#commands[@]} -eq 3 ] || fail "expected three commands to try, got ${#commands[@]}"
run "${commands[0]}" || fail "'${commands[0]}' failed"
for _ in $(seq 100); do grep -q '^ok' "$home/demo/encoder.out" && break; sleep 0.1; done
answer=$(run "${commands[1]}") || fail "'${commands[1]}' failed"
[[ "$answer" == *"<ResultCode>200</ResultCode><ResultMessage>发卡成功</ResultMessage><CardNo>2</CardNo>"* ]] ||
  fail "the first card was answered '$answer'"
echo "first card issued: $answer"
status=$(run "${commands[2]}") || fail "'${commands[2]}' failed"
grep -q '^cards today: 1$' <<<"$status" || fail "the status said: $status"

# The README's first example: each command (in the source folder, var/demo
# and build/bin being the demo's) and the answer printed under it.
awk '/^```sh$/ { inside = 1; next } /^```$/ { if (inside && seen) exit; inside = 0; next }
     inside && /^echo blank >> var\/demo/ { seen = 1 } inside && seen && NF { print }' "$source/README.md" >"$home/example"
[ "$(grep -c '^build/bin/pms-send ' "$home/example")" -eq 3 ] || fail "no first example in README.md: $(cat "$home/example")"
while IFS= read -r line; do
  line=${line%%#*}
  line=${line//var\/demo/$home/demo}
  line=${line//build\/bin\/pms-send/$build/bin/pms-send --port $port}
  if [[ "$line" == "<DoorResponse>"* ]]; then
    [ "$said" = "$line" ] || fail "README.md shows '$line', the interface said '$said'"
  else
    said=$(run "$line") || fail "'$line' failed"
    [[ "$line" == echo* ]] && for _ in $(seq 100); do [ "$(grep -c '^ok' "$home/demo/encoder.out")" -ge 2 ] && break; sleep 0.1; done
  fi
done <"$home/example"
echo "README example: $said"
