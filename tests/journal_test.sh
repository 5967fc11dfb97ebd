#!/usr/bin/env bash
# The changes' journal fields, read back: a journald of the test's own in a
# private mount namespace (its /run on a tmpfs) takes what the probe sends
# with sd_journal_sendv, and journalctl --file reads it. 77 (skipped) where
# no namespace or journald can be had; then the fields are checked by the
# unit tests alone.
set -euo pipefail
probe=$1
journald=""
for j in /lib/systemd/systemd-journald /usr/lib/systemd/systemd-journald; do
    [ -x "$j" ] && journald=$j && break
done
if [ -z "$journald" ] || ! command -v journalctl >/dev/null || [ "$(id -u)" != 0 ] ||
    ! unshare -m --propagation private true 2>/dev/null; then
    echo "no private journald here: skipped"
    exit 77
fi
if [ "${1:-}" != "--inside" ]; then
    exec unshare -m --propagation private bash "$0" --inside "$probe"
fi
probe=$2
mount -t tmpfs movelta-journal-test /run
mkdir -p /run/systemd/journal /run/log/journal
"$journald" </dev/null >/run/journald.log 2>&1 &
jpid=$!
trap 'kill $jpid 2>/dev/null || true; wait $jpid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    [ -S /run/systemd/journal/socket ] && break
    sleep 0.05
done
[ -S /run/systemd/journal/socket ] || { cat /run/journald.log; echo "journald did not start"; exit 1; }

# Not under the journal: the words go to stderr, nothing to the journal.
err=/run/probe.err
"$probe" 2>"$err" >/run/probe.out
grep -qx stderr /run/probe.out
grep -q '^moveltad: card 3 relay 3 on (00000001 -> 00000101) by http peer=127.0.0.1 token=ci page=0 request=probe-0$' "$err"
[ "$(wc -l <"$err")" -eq 8 ] || { cat "$err"; exit 1; }

# Under it: JOURNAL_STREAM names the stream standard error is.
: >"$err"
JOURNAL_STREAM="$(stat -c '%d:%i' "$err")" "$probe" 2>>"$err" >/run/probe.out
grep -qx journal /run/probe.out
[ ! -s "$err" ] || { cat "$err"; echo "words on stderr under the journal"; exit 1; }
file=""
for _ in $(seq 100); do
    file=$(find /run/log/journal -name 'system.journal' | head -n1)
    if [ -n "$file" ] && [ "$(journalctl --file="$file" MOVELTA_CARD=3 -o cat 2>/dev/null | wc -l)" -ge 8 ]; then
        break
    fi
    sleep 0.05
done
[ -n "$file" ] || { echo "no journal file"; exit 1; }
out=/run/fields.json
journalctl --file="$file" MOVELTA_CARD=3 -o json >"$out"
python3 - "$out" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
kinds = {r["MOVELTA_SOURCE"]: r for r in rows}
want = ["http", "mqtt", "lent", "hold", "cover", "interlock", "power_on", "found"]
assert sorted(kinds) == sorted(want), sorted(kinds)
ids = {r["MESSAGE_ID"] for r in rows}
assert len(ids) == 8, ids
for k, r in kinds.items():
    assert r["MOVELTA_CARD"] == "3" and r["MOVELTA_RELAYS"] == "3" and r["MOVELTA_RELAY"] == "3", r
    assert r["MOVELTA_BEFORE"] == "00000001" and r["MOVELTA_AFTER"] == "00000101", r
    assert r["MOVELTA_REQUEST"] == "probe-%d" % want.index(k), r
    assert r["MESSAGE"].startswith("card 3 relay 3 on (00000001 -> 00000101) by " + k), r
    assert r["PRIORITY"] == "6" and r["SYSLOG_IDENTIFIER"] == "moveltad", r
h = kinds["http"]
assert h["MOVELTA_PEER"] == "127.0.0.1" and h["MOVELTA_TOKEN"] == "ci" and h["MOVELTA_PAGE"] == "0", h
l = kinds["lent"]
# A newline from outside does not split a field: it is replaced.
assert l["MOVELTA_UID"] == "1000" and l["MOVELTA_PID"] == "77", l
assert l["MOVELTA_COMMAND"] == "Sindabor.bin -r 3 -f 3 1?second line", l
print("journal fields read back:", len(rows), "entries")
PY
# What a user types finds them.
[ "$(journalctl --file="$file" MOVELTA_SOURCE=lent -o cat | wc -l)" -eq 1 ]
[ "$(journalctl --file="$file" MOVELTA_RELAY=3 MOVELTA_SOURCE=http -o cat | wc -l)" -eq 1 ]
