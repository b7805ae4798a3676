#!/usr/bin/env bash
# The operator window on a real X display with a window manager, driven as a
# person drives it: every key goes to whatever window is active (xdotool
# without a target window), so window activation and focus take part, which
# keys sent straight to a widget skip. The guarded actions, each right after a
# prompt that was left with 取消 and Enter: the option prompt takes its first
# Enter, typed as the Return key and as a typed line end (the Linefeed key,
# what typing tools and remote keyboards send), and so does the close prompt.
# usage: check-desktop.sh QUARVEL_BIN
set -euo pipefail
quarvel_bin=$1
for tool in Xvfb openbox xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool (scripts/install-deps)"; exit 77; }
done
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  for log in "$tmp"/*.out "$tmp"/*.err; do [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; } >&2; done
  exit 1
}

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || fail "Xvfb did not start: $(cat "$tmp/xvfb.err")"
export DISPLAY=":$(cat "$tmp/display")"
openbox --sm-disable >"$tmp/openbox.out" 2>&1 &
pids+=($!)
# A window mapped before the window manager runs is never made active.
for _ in $(seq 300); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || fail "openbox did not start"

# No encoder: the option dialog opens all the same. Any free listener port.
printf '[DoorlockOption]\r\nPortName=%s\r\n[SysOption]\r\nDoorlockPortNo=0\r\n' "$tmp/no-encoder" >"$tmp/Option.ini"
env -u LANGUAGE LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb "$quarvel_bin" --home "$tmp/" >"$tmp/quarvel.out" 2>&1 &
quarvel=$!
pids+=($quarvel)

main="KavloHoxa门锁接口" prompt="请输入管理员密码" options="Orvane智能门锁"
active() { xdotool getactivewindow getwindowname 2>/dev/null || true; }
# Waits until the active window has this title; `why` says what did not happen.
expect_active() {
  local title=$1 why=$2 deadline=$((SECONDS + ${3:-10}))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(active)" = "$title" ] && return 0
    kill -0 "$quarvel" 2>/dev/null || fail "$why: quarvel ended: $(cat "$tmp/quarvel.out")"
    sleep 0.1
  done
  fail "$why: the active window is '$(active)', not '$title'"
}
# A person's pace: a key, then a short look before the next.
keys() {
  xdotool key --delay 120 "$@"
  sleep 0.3
}
type_text() {
  xdotool type --delay 120 "$1"
  sleep 0.3
}

expect_active "$main" "the window did not open" 60
sleep 0.5

cancel_close_prompt() {
  keys alt+f x
  expect_active "$prompt" "文件 → 退出 did not ask for the password"
  type_text mezrik
  keys Tab Tab Return
  expect_active "$main" "取消 with Enter did not leave the window open"
}

cancel_close_prompt
keys alt+t o
expect_active "$prompt" "工具 → 选项 did not ask for the password"
type_text mezrik
keys Return
expect_active "$options" "the first Return in the option prompt did not press 确定"
keys alt+F4
expect_active "$main" "the option dialog did not close"

cancel_close_prompt
keys alt+t o
expect_active "$prompt" "工具 → 选项 did not ask for the password"
type_text $'mezrik\n'
expect_active "$options" "the typed line end in the option prompt did not press 确定"
keys alt+F4
expect_active "$main" "the option dialog did not close"

keys alt+f x
expect_active "$prompt" "文件 → 退出 did not ask for the password"
type_text $'mezrik\n'
for _ in $(seq 100); do kill -0 "$quarvel" 2>/dev/null || break; sleep 0.1; done
kill -0 "$quarvel" 2>/dev/null && fail "the typed line end in the close prompt did not close the window"
wait "$quarvel" || fail "quarvel ended with status $?"
echo "1 passed, 0 failed"
