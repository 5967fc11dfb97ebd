#!/usr/bin/env bash
# An install into a staging prefix stays inside it: the units under
# PREFIX/lib/systemd/system, the configuration files under PREFIX/etc.
set -u
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cmake --install "$build" --prefix "$stage/prefix" >/dev/null || fail "the install failed"
for f in lib/systemd/system/moveltad.service lib/systemd/system/moveltad@.service \
  etc/default/moveltad etc/movelta/example.toml sbin/moveltad bin/Sindabor.bin; do
  [ -f "$stage/prefix/$f" ] || fail "$f is not under the prefix"
done
outside=$(grep -v "^$stage/prefix/" "$build/install_manifest.txt")
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

[[ $failed == 0 ]] && echo "install: everything inside the prefix"
exit $failed
