#!/usr/bin/env bash
# The Debian package as it will run: unpacked with dpkg-deb -x into a
# temporary root, its programs start and say their version; its systemd unit
# passes systemd-analyze verify and an exposure level of 2.0 or less; and the
# packaged quarvel, run with the unit's command line as an unprivileged user
# whose only way to the encoder is the dialout group, issues a card on
# encoder-sim. The last step needs root (a private mount namespace puts a
# fresh /var/lib/quarvel in place); without it, it is skipped and said so.
# With the window's package too, the split: the service's package depends on
# no Qt or X library, and its running service maps none; the window is in
# quarvel-window, which depends on this quarvel.
#   tests/package/check-package.sh dist/quarvel_<version>_<arch>.deb [dist/quarvel-window_<version>_<arch>.deb]
set -euo pipefail
deb=$(realpath "$1")
window_deb=${2:+$(realpath "$2")}
version=$(dpkg-deb -f "$deb" Version)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
# A port for a server, held bound (not listening) by a process of ours until
# the end, so no other program can take it between choosing and binding; the
# server binds it beside the holder (both set SO_REUSEADDR). Prints the port.
held_port() {
  local file
  file=$(mktemp "$tmp/port.XXXXXX")
  python3 -c 'import os, socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 0))
open(sys.argv[1] + ".new", "w").write(str(s.getsockname()[1])); os.rename(sys.argv[1] + ".new", sys.argv[1])
time.sleep(86400)' "$file.held" &
  pids+=($!)
  for _ in $(seq 200); do [ -f "$file.held" ] && break; sleep 0.05; done
  cat "$file.held"
}

root=$tmp/root
dpkg-deb -x "$deb" "$root"
# The library sits on the loader's path once installed; here it is in the temporary root.
export LD_LIBRARY_PATH=$root/usr/lib/$multiarch
for program in quarvel quarvelctl pms-send encoder-sim; do
  out=$("$root/usr/bin/$program" --version) || fail "$program --version"
  [ "$out" = "$program $version" ] || fail "$program --version said '$out', not '$program $version'"
  set +e; "$root/usr/bin/$program" --no-such-option >/dev/null 2>"$tmp/usage"; rc=$?; set -e
  [ $rc -eq 2 ] && grep -q '^usage:' "$tmp/usage" || fail "$program with an unknown option: status $rc, no usage"
done
echo "ok: the unpacked programs start and say version $version"

# The service's package: nothing of the window.
depends=$(dpkg-deb -f "$deb" Depends)
grep -Eiq 'libqt|libx11|libxcb|libgl[0-9]|libegl|libxkb' <<<"$depends" && fail "quarvel depends on a window library: $depends"
# libpq is opened, not linked, when a PostgreSQL store is configured: dpkg-shlibdeps cannot see it.
grep -Eq '(^|, )libpq5( |,|$)' <<<"$depends" || fail "quarvel does not depend on libpq5: $depends"
[ ! -e "$root/usr/bin/quarvel-window" ] || fail "quarvel-window is in the service's package"
[ -z "$(find "$root" -name '*.desktop')" ] || fail "a desktop entry is in the service's package"
[ -f "$root/usr/share/man/man1/quarvelctl.1.gz" ] || fail "no man page for quarvelctl"
# Started without --headless, it says where the window is.
set +e; DISPLAY=:99 "$root/usr/bin/quarvel" --home "$tmp" >/dev/null 2>"$tmp/nowindow"; rc=$?; set -e
[ $rc -eq 2 ] && grep -q 'quarvel-window' "$tmp/nowindow" || fail "quarvel without its window: status $rc, $(cat "$tmp/nowindow")"
# The running service maps no Qt library, and quarvelctl reaches it.
svc=$tmp/svc
mkdir "$svc"
held_port >"$tmp/svc_port"
svc_port=$(cat "$tmp/svc_port")
printf '[SysOption]\r\nDoorlockPortNo=%s\r\n[DoorlockOption]\r\nPortName=%s\r\n' "$svc_port" "$svc/none" >"$svc/Option.ini"
set +e; "$root/usr/bin/quarvelctl" --home "$svc" status >/dev/null 2>&1; rc=$?; set -e
[ $rc -eq 1 ] || fail "quarvelctl without a service: status $rc, not 1"
"$root/usr/bin/quarvel" --headless --home "$svc" >"$svc/out" 2>&1 &
service=$!
pids+=($service)
for _ in $(seq 200); do [ -S "$svc/quarvel.sock" ] && grep -q '监听服务器已经启动' "$svc/out" && break; sleep 0.05; done
"$root/usr/bin/quarvelctl" --home "$svc" status | grep -q "^listener: port $svc_port," || fail "quarvelctl status"
! grep -qi 'libQt\|libX11\|libxcb' "/proc/$service/maps" || fail "the running service maps a window library"
kill -TERM $service
wait $service || fail "the service stopped with status $?"
echo "ok: the service's package holds no window and depends on no window library; the service maps none"

if [ -n "$window_deb" ]; then
  [ "$(dpkg-deb -f "$window_deb" Version)" = "$version" ] || fail "quarvel-window is not version $version"
  wdepends=$(dpkg-deb -f "$window_deb" Depends)
  grep -q "^quarvel (= $version)" <<<"$wdepends" || fail "quarvel-window does not depend on quarvel $version: $wdepends"
  grep -q 'libqt6' <<<"$wdepends" || fail "quarvel-window does not depend on Qt: $wdepends"
  wroot=$tmp/window-root
  dpkg-deb -x "$window_deb" "$wroot"
  for file in usr/bin/quarvel-window usr/share/applications/quarvel.desktop usr/share/icons/hicolor/48x48/apps/quarvel.png \
    usr/share/man/man1/quarvel-window.1.gz; do
    [ -e "$wroot/$file" ] || fail "no $file in quarvel-window"
  done
  out=$("$wroot/usr/bin/quarvel-window" --version) || fail "quarvel-window --version"
  [ "$out" = "quarvel-window $version" ] || fail "quarvel-window --version said '$out'"
  echo "ok: quarvel-window holds the window, depends on quarvel $version and on Qt"
fi

unit=$root/lib/systemd/system/quarvel.service
[ -f "$unit" ] || fail "no $unit"
# Verified as it stands but for the program's path, which is the unpacked one here.
mkdir "$tmp/unit"
sed "s#/usr/bin/#$root/usr/bin/#" "$unit" >"$tmp/unit/quarvel.service"
systemd-analyze verify --man=no "$tmp/unit/quarvel.service" >"$tmp/verify" 2>&1 ||
  { cat "$tmp/verify"; fail "systemd-analyze verify"; }
[ ! -s "$tmp/verify" ] || { cat "$tmp/verify"; fail "systemd-analyze verify complained"; }
exposure=$(systemd-analyze security --offline=true --root="$root" /lib/systemd/system/quarvel.service 2>&1 |
  sed -n 's/.*Overall exposure level for quarvel.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "no exposure level from systemd-analyze security"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure level $exposure is above 2.0"
echo "ok: the unit verifies; exposure level $exposure"

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: running the unit's command line as another user needs root"
  exit 0
fi

# The unit's command line, its user and its groups, read from the unit itself.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$(sed -n 's/^User=//p' "$unit")" = quarvel ] || fail "the unit does not run as quarvel"
[ "$(sed -n 's/^SupplementaryGroups=//p' "$unit")" = dialout ] || fail "the unit does not add dialout"
home=$(sed -n 's/.* --home \([^ ]*\).*/\1/p' <<<"$exec_start")
[ "$home" = /var/lib/quarvel ] || fail "the unit's program folder is '$home'"
# The user quarvel where it exists, else an unused id standing in for it.
uid=$(id -u quarvel 2>/dev/null || echo 64113)
gid=$(getent group quarvel | cut -d: -f3 || true)
gid=${gid:-64113}
dialout=$(getent group dialout | cut -d: -f3)
[ -n "$dialout" ] || fail "no dialout group on this machine"

# The encoder: a pseudo-terminal with the modes of a serial port (root:dialout 0660).
mkfifo "$tmp/sim.in"
"$root/usr/bin/encoder-sim" --trace "$tmp/sim.trace" <"$tmp/sim.in" >"$tmp/sim.out" 2>&1 &
pids+=($!)
exec 3>"$tmp/sim.in"
for _ in $(seq 100); do grep -q '^ready' "$tmp/sim.out" && break; sleep 0.05; done
tty=$(sed -n 's/^ready //p' "$tmp/sim.out")
[ -n "$tty" ] || fail "encoder-sim did not start"
chown root:dialout "$tty"
chmod 0660 "$tty"
echo blank >&3
# dialout is the way in, and the only one.
setpriv --reuid="$uid" --regid="$gid" --clear-groups sh -c 'exec 3<>"$1"' sh "$tty" 2>/dev/null &&
  fail "the encoder's terminal opens without dialout"
setpriv --reuid="$uid" --regid="$gid" --groups="$dialout" sh -c 'exec 3<>"$1"' sh "$tty" ||
  fail "the encoder's terminal does not open with dialout"

held_port >"$tmp/port"
port=$(cat "$tmp/port")
# Seen as /var/lib/quarvel by the program (below).
state=$tmp/var-lib
mkdir -p "$state/quarvel"
chmod 0750 "$state/quarvel"
printf '[DoorlockOption]\r\nPortName=%s\r\n[SysOption]\r\nDoorlockPortNo=%s\r\n' "$tty" "$port" \
  >"$state/quarvel/Option.ini"
chown -R "$uid:$gid" "$state/quarvel"
chmod 0755 "$tmp" "$state"

# /var/lib/quarvel of this process only: the machine's own is not touched.
command=${exec_start//\/usr\/bin\//$root/usr/bin/}
unshare --mount --propagation private -- sh -c 'mount --bind "$1" /var/lib && shift && exec "$@"' sh "$state" \
  setpriv --reuid="$uid" --regid="$gid" --groups="$dialout" --no-new-privs \
  env LD_LIBRARY_PATH="$LD_LIBRARY_PATH" $command >"$tmp/quarvel.out" 2>&1 &
quarvel=$!
pids+=($quarvel)
for _ in $(seq 200); do
  grep -q '监听服务器已经启动' "$tmp/quarvel.out" && break
  kill -0 $quarvel 2>/dev/null || { cat "$tmp/quarvel.out"; fail "quarvel ended at start"; }
  sleep 0.05
done
grep -q '监听服务器已经启动' "$tmp/quarvel.out" || { cat "$tmp/quarvel.out"; fail "quarvel did not listen"; }

issue='<Request type="IssueCard"><a/><b>R1</b><c>00</c><d>01</d><e>01</e><f>Guest</f><g>2026-12-15</g><h>14:00</h><i>2026-12-16</i><j>12:00</j><k>0</k></Request>'
response=$("$root/usr/bin/pms-send" --port "$port" "$issue") || { cat "$tmp/quarvel.out"; fail "no answer to the issue"; }
[[ "$response" == *"<ResultCode>200</ResultCode>"*"<CardNo>"* ]] ||
  { cat "$tmp/quarvel.out" "$state"/quarvel/*.LOG; fail "issue answered: $response"; }
grep -q '^rx 53 33 ' "$tmp/sim.trace" || fail "no card write reached the encoder"
kill -TERM $quarvel
wait $quarvel || fail "quarvel stopped with status $?"
# Its files are the user's own, in its program folder.
for file in Option.ini "$(date +%Y%m%d).LOG" quarvel.lock; do
  [ "$(stat -c %u "$state/quarvel/$file")" = "$uid" ] || fail "$file is not the service user's"
done
# What it made is for its group to read only, whatever the umask.
for file in "$(date +%Y%m%d).LOG" quarvel.lock; do
  [ "$(stat -c %a "$state/quarvel/$file")" = 640 ] || fail "$file is mode $(stat -c %a "$state/quarvel/$file"), not 640"
done
grep -q 'CurrentCardNo=2' "$state/quarvel/Option.ini" || fail "the card counter was not saved"
echo "ok: as uid $uid with dialout, the unit's command line issued a card on encoder-sim"
