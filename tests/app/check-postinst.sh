#!/usr/bin/env bash
# The package's postinst as dpkg runs it on configure, in a private mount
# namespace (a fresh /var/lib and /run) with the commands that change users,
# ownership and services replaced by ones that only note their arguments:
# with RecordStore set it creates no Client.db, and without systemd it says
# how to start the service. Needs root (the mount namespace); skipped without.
# usage: check-postinst.sh POSTINST
set -euo pipefail
postinst=$(realpath "$1")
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

# run OPTION_INI_TEXT SYSTEMD(yes|no): the postinst's stderr in $tmp/err, the commands in $tmp/calls.
run() {
  : >"$tmp/calls"
  printf '%s' "$1" >"$tmp/Option.ini"
  unshare -m env PATH="$tmp/bin:$PATH" TMPDIR_T="$tmp" SYSTEMD="$2" POSTINST="$postinst" bash -c '
    set -e
    mount -t tmpfs none /var/lib
    mount -t tmpfs none /run
    [ "$SYSTEMD" = yes ] && mkdir -p /run/systemd/system
    mkdir -m 0750 /var/lib/quarvel
    [ -s "$TMPDIR_T/Option.ini" ] && cp "$TMPDIR_T/Option.ini" /var/lib/quarvel/
    "$POSTINST" configure ""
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
