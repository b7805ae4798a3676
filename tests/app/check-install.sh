#!/usr/bin/env bash
# `cmake --install` into a fresh prefix: the files where a system keeps them,
# and the installed quarvel starts from any folder without help from the
# loader's environment. Run by someone who may not write the program's own
# folder, it keeps its files in the installed program folder.
# usage: check-install.sh BUILD_DIR CMAKE LIBDIR INSTALLED_HOME
set -euo pipefail
build=$1 cmake=$2 libdir=$3 home=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for file in bin/quarvel bin/pms-send bin/encoder-sim "$libdir/libbrenlo.so.1" "$libdir/libbrenlo.so" include/brenlo.h \
  share/man/man1/quarvel.1 share/applications/quarvel.desktop share/doc/quarvel/examples/Option.ini \
  lib/systemd/system/quarvel.service share/quarvel/console/index.html share/quarvel/console/login.html \
  share/quarvel/console/console.js share/quarvel/console/i18n.js share/quarvel/console/console.css; do
  [ -e "$prefix/$file" ] || fail "no $file in the installation"
done
[ -L "$prefix/$libdir/libbrenlo.so" ] || fail "libbrenlo.so is not a link"
# The example Option.ini names every key of the README's settings tables.
example=$prefix/share/doc/quarvel/examples/Option.ini
keys=$(sed -n 's/^| \(DoorlockOption\|SysOption\|EncoderN[^|]*\) | \([^|]*\) |.*/\2/p' "$prefix/share/doc/quarvel/README.md" |
  sed 's| / |\n|g; s/ //g' | sort -u)
[ -n "$keys" ] || fail "no settings tables in the installed README.md"
for key in $keys; do
  grep -q "^;$key=" "$example" || fail "the example Option.ini does not name $key"
done
# Every documentation file a man page sends the reader to is installed.
for page in "$prefix"/share/man/man1/*.1; do
  for doc in $(grep -o '/usr/share/doc/[^ ]*[A-Za-z]' "$page" | sed 's/\\//g' | sort -u); do
    [ -e "$prefix/${doc#/usr/}" ] || fail "$(basename "$page") names $doc, which is not installed"
  done
done

cd /
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/quarvel" --version) || fail "the installed quarvel does not start"
[[ "$out" == "quarvel "* ]] || fail "quarvel --version said '$out'"
grep -q "^ExecStart=/.*/bin/quarvel --headless --home $home\$" "$prefix/lib/systemd/system/quarvel.service" ||
  fail "the unit does not run the installed quarvel on $home"

if [ "$(id -u)" -eq 0 ]; then
  chmod 0755 "$prefix"
  # nobody may not enter the checkout (a clone in a private folder): a
  # sanitizer's suppressions file named there is copied beside the installation.
  as_nobody=()
  for var in TSAN_OPTIONS ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    value=${!var:-}
    if [[ "$value" =~ (^|:)suppressions=([^:]+) ]]; then
      file=${BASH_REMATCH[2]}
      cp "$file" "$prefix/$var.supp"
      chmod 0644 "$prefix/$var.supp"
      as_nobody+=("$var=${value/suppressions=$file/suppressions=$prefix/$var.supp}")
    fi
  done
  # nobody cannot write the installed bin/, so the program folder is the installed one.
  out=$(env "${as_nobody[@]}" setpriv --reuid=65534 --regid=65534 --clear-groups "$prefix/bin/quarvel" --init-db 2>&1 ||
    true)
  [[ "$out" == *"$home/Client.db"* ]] || fail "--init-db without --home did not use $home: $out"
fi
echo "1 passed, 0 failed"
