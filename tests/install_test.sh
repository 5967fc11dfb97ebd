#!/usr/bin/env bash
# An install into a staging prefix stays inside it: the units under
# PREFIX/lib/systemd/system, the configuration files under PREFIX/etc. And
# staged as a packager stages (DESTDIR) for /usr and for /usr/local, the
# units name what that install put there, pass systemd's own verify and
# stay as hardened as systemd scores them.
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

# systemd's own targets, which the units are ordered against.
targets=
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  [ -f "$dir/multi-user.target" ] && { targets=$dir; break; }
done
[ -n "$targets" ] || { echo "FAIL: systemd's targets are not on this machine (apt-get install systemd)"; exit 1; }
for prefix in /usr /usr/local; do
  root=$stage/root$prefix
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null ||
    fail "the install for $prefix failed"
  if [ "$prefix" = /usr ]; then etc=/etc; else etc=$prefix/etc; fi
  units=$(dirname "$(find "$root" -name moveltad.service)")
  mkdir -p "$root/usr/lib/systemd/system" && cp "$targets"/*.target "$root/usr/lib/systemd/system/"
  for unit in moveltad.service moveltad@.service; do
    grep -qx "ExecStart=$prefix/sbin/moveltad .*" "$units/$unit" ||
      fail "$prefix: $unit does not start $prefix/sbin/moveltad"
  done
  grep -qx "EnvironmentFile=-$etc/default/moveltad" "$units/moveltad.service" ||
    fail "$prefix: moveltad.service does not read $etc/default/moveltad"
  [ -f "$root$etc/default/moveltad" ] || fail "$prefix: $etc/default/moveltad not installed"
  grep -q -- "--config $etc/movelta/%i.toml" "$units/moveltad@.service" ||
    fail "$prefix: moveltad@.service does not read $etc/movelta/NAME.toml"
  [ -f "$root$etc/movelta/example.toml" ] || fail "$prefix: $etc/movelta/example.toml not installed"
  for unit in moveltad.service moveltad@bench.service; do
    out=$(systemd-analyze verify --root="$root" --man=no "$unit" 2>&1) ||
      fail "$prefix: systemd-analyze verify $unit: $out"
    systemd-analyze security --offline=true --root="$root" --threshold=30 "$unit" >/dev/null ||
      fail "$prefix: $unit is exposed more than 3.0"
  done
done

[[ $failed == 0 ]] && echo "install: everything inside the prefix; the units of /usr and /usr/local verified"
exit $failed
