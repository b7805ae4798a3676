#!/usr/bin/env bash
# scripts/demo as a newcomer meets it: the commands it prints, run in order
# from another terminal, issue the first card on the simulated encoder.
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

mapfile -t commands < <(sed -n '/^Lay a blank card/,/^[^ ]/{s/^  //p}' "$home/demo.out")
[ ${#commands[@]} -eq 2 ] || fail "expected two commands to try, got ${#commands[@]}"
bash -c "${commands[0]}" || fail "'${commands[0]}' failed"
for _ in $(seq 100); do grep -q '^ok' "$home/demo/encoder.out" && break; sleep 0.1; done
answer=$(bash -c "${commands[1]}") || fail "'${commands[1]}' failed"
[[ "$answer" == *"<ResultCode>200</ResultCode><ResultMessage>发卡成功</ResultMessage><CardNo>2</CardNo>"* ]] ||
  fail "the first card was answered '$answer'"
echo "first card issued: $answer"
