#!/usr/bin/env bash
# The README's "A lock server" block as a reader pastes it: run whole, it
# reads the card on encoder 2 and leaves no process of its own behind. Its
# folder and ports are swapped for free ones, build/bin for this build's.
# usage: check-readme-lock-server.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$1 build=$(cd "$2" && pwd)
tmp=$(mktemp -d)
session=""
cleanup() {
  # Whatever the block left running: its own session, nothing else.
  [ -z "$session" ] || pkill -KILL -s "$session" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; echo "--- the block said:" >&2; cat "$tmp/block.out" >&2 || true; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
service_port=$(free_port) sim_port=$(free_port)

awk '/^```sh$/ { block = ""; inside = 1; next }
     /^```$/ { if (inside && block ~ /mkdir -p \/tmp\/ls\n/) { printf "%s", block; exit } inside = 0; next }
     inside { block = block $0 "\n" }' "$source/README.md" >"$tmp/block.sh"
[ -s "$tmp/block.sh" ] || fail "no lock server block in README.md"
sed -i -e "s|/tmp/ls|$tmp/ls|g" -e "s|build/bin/pms-send|build/bin/pms-send --port 8886|" -e "s|build/bin/|$build/bin/|g" \
  -e "s|8886|$service_port|g" -e "s|4001|$sim_port|g" "$tmp/block.sh"

# In a session of its own, as in a terminal: what it leaves running is found by the session.
setsid bash "$tmp/block.sh" >"$tmp/block.out" 2>&1 &
session=$!
status=0
wait "$session" || status=$?
[ "$status" -eq 0 ] || fail "the block ended with status $status"
grep -q '<ResultCode>200</ResultCode><ResultMessage>读卡成功</ResultMessage><CardNo>0</CardNo>' "$tmp/block.out" ||
  fail "the card on encoder 2 was not read"
iconv -f GBK -t UTF-8 "$tmp"/ls/*.LOG | grep -q '编码器2: 读卡成功, CardNo=0' || fail "the log does not show the read on encoder 2"
for _ in $(seq 50); do pgrep -s "$session" >/dev/null || break; sleep 0.1; done
left=$(pgrep -a -s "$session" || true)
[ -z "$left" ] || fail "left running: $left"
echo "ok: the lock server block reads encoder 2 and cleans up"
