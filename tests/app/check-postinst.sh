#!/usr/bin/env bash
# The package's maintainer scripts as dpkg runs them, in a private mount
# namespace (a fresh /var/lib and /run) with the commands that change users,
# ownership and services replaced by ones that only note their arguments.
# postinst on configure: with RecordStore set it creates no Client.db, an
# Option.ini that is a link or a FIFO is neither followed nor waited on, and
# without systemd it says how to start the service. prerm on remove stops a
# service started by hand on the package's folder and names the others;
# postrm on purge names the commands that remove what it keeps. Needs root
# (the mount namespace); skipped without.
# usage: check-postinst.sh DEBIAN_DIR QUARVEL
set -euo pipefail
postinst=$(realpath "$1/postinst") prerm=$(realpath "$1/prerm") postrm=$(realpath "$1/postrm")
quarvel=$(realpath "$2")
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: the mount namespace needs root"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

mkdir "$tmp/bin"
for cmd in getent addgroup adduser chown deb-systemd-helper systemctl runuser deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$tmp" >"$tmp/bin/$cmd"
  chmod +x "$tmp/bin/$cmd"
done

# run OPTION_INI_TEXT SYSTEMD(yes|no) [SETUP]: SETUP (shell) runs in the
# namespace before the postinst; the postinst's stderr in $tmp/err, the
# commands in $tmp/calls. A postinst that waits 20 s has hung.
run() {
  : >"$tmp/calls"
  printf '%s' "$1" >"$tmp/Option.ini"
  unshare -m env PATH="$tmp/bin:$PATH" TMPDIR_T="$tmp" SYSTEMD="$2" SETUP="${3:-}" POSTINST="$postinst" bash -c '
    set -e
    mount -t tmpfs none /var/lib
    mount -t tmpfs none /run
    [ "$SYSTEMD" = yes ] && mkdir -p /run/systemd/system
    mkdir -m 0750 /var/lib/quarvel
    [ -s "$TMPDIR_T/Option.ini" ] && cp "$TMPDIR_T/Option.ini" /var/lib/quarvel/
    eval "$SETUP"
    timeout 20 "$POSTINST" configure ""
  ' 2>"$tmp/err" || { cat "$tmp/err"; fail "postinst failed"; }
}

run $'[DoorlockOption]\r\nPortName=/dev/ttyUSB0\r\nRecordStore=host=db.example dbname=hotel\r\n[SysOption]\r\nWriteLog=1\r\n' yes
grep -q -- '--init-db' "$tmp/calls" && fail "postinst ran --init-db with RecordStore set: $(cat "$tmp/calls")"
grep -q 'deb-systemd-invoke start quarvel.service' "$tmp/calls" || fail "systemd: the service was not started"
[ ! -s "$tmp/err" ] || fail "systemd: postinst said: $(cat "$tmp/err")"
echo "ok: with RecordStore set no --init-db"

for options in '' $'[DoorlockOption]\r\nRecordStore=\r\n' $'[SysOption]\r\nRecordStore=host=elsewhere\r\n'; do
  run "$options" yes
  grep -q -- 'runuser -u quarvel -- /usr/bin/quarvel --init-db --home /var/lib/quarvel' "$tmp/calls" ||
    fail "no --init-db for Option.ini '$options': $(cat "$tmp/calls")"
done
echo "ok: without RecordStore --init-db creates Client.db"

run '' no
grep -q 'does not run systemd' "$tmp/err" && grep -q 'quarvel --headless --home /var/lib/quarvel' "$tmp/err" ||
  fail "without systemd postinst said: '$(cat "$tmp/err")'"
grep -q 'deb-systemd-invoke' "$tmp/calls" && fail "without systemd a service was invoked"
echo "ok: without systemd it says how to start the service"

# The service's user owns the folder and may put anything at Option.ini.
for planted in "mkfifo /var/lib/quarvel/Option.ini" \
  "printf '[DoorlockOption]\nRecordStore=host=db.example\n' >/run/elsewhere.ini; ln -s /run/elsewhere.ini /var/lib/quarvel/Option.ini"; do
  run '' yes "$planted"
  grep -q 'Option.ini is not a regular file' "$tmp/err" || fail "$planted: postinst said '$(cat "$tmp/err")'"
  grep -q -- '--init-db' "$tmp/calls" && fail "$planted: postinst ran --init-db"
done
echo "ok: an Option.ini that is a FIFO or a link is neither waited on nor followed"

# prerm on remove, without systemd: the service on the package's folder,
# started by hand, is stopped; one on another folder is named.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
mkdir "$tmp/other"
printf '[SysOption]\r\nDoorlockPortNo=%s\r\n[DoorlockOption]\r\nPortName=%s/none\r\n' "$(free_port)" "$tmp" \
  >"$tmp/other/Option.ini"
"$quarvel" --headless --home "$tmp/other" >/dev/null 2>&1 &
other=$!
trap 'kill $other 2>/dev/null; rm -rf "$tmp"' EXIT
unshare -m env PATH="$tmp/bin:$PATH" T="$tmp" PRERM="$prerm" QUARVEL="$quarvel" PORT="$(free_port)" bash -c '
  set -e
  mount -t tmpfs none /var/lib
  mount -t tmpfs none /run
  mkdir -m 0750 /var/lib/quarvel
  printf "[SysOption]\r\nDoorlockPortNo=%s\r\n[DoorlockOption]\r\nPortName=$T/none\r\n" "$PORT" >/var/lib/quarvel/Option.ini
  "$QUARVEL" --headless --home /var/lib/quarvel >/dev/null 2>&1 &
  service=$!
  echo $service >"$T/service.pid"
  for _ in $(seq 200); do [ -S /var/lib/quarvel/quarvel.sock ] && break; sleep 0.05; done
  [ -S /var/lib/quarvel/quarvel.sock ] || { echo "the service did not start"; exit 1; }
  "$PRERM" remove
  if kill -0 $service 2>/dev/null; then kill $service; echo "prerm left the service running"; exit 1; fi
  wait $service
' 2>"$tmp/err" || { cat "$tmp/err"; fail "prerm on remove"; }
grep -q "stopped the quarvel service on /var/lib/quarvel (pid $(cat "$tmp/service.pid"))" "$tmp/err" ||
  fail "prerm said '$(cat "$tmp/err")'"
grep -q "quarvel (pid $other) still runs and was not stopped; stop it with: kill -TERM $other" "$tmp/err" ||
  fail "prerm did not name the other service: '$(cat "$tmp/err")'"
kill -0 $other 2>/dev/null || fail "prerm stopped a service on another folder"
echo "ok: prerm stops the hand-started service on the package's folder and names the others"

unshare -m env PATH="$tmp/bin:$PATH" POSTRM="$postrm" bash -c '
  set -e
  mount -t tmpfs none /var/lib
  mount -t tmpfs none /run
  mkdir -m 0750 /var/lib/quarvel
  "$POSTRM" purge
' 2>"$tmp/err" || { cat "$tmp/err"; fail "postrm purge failed"; }
for command in 'rm -r /var/lib/quarvel' 'deluser --system quarvel'; do
  grep -q "^  $command" "$tmp/err" || fail "purge does not name '$command': $(cat "$tmp/err")"
done
echo "ok: purge names the commands that remove the folder and the user"
