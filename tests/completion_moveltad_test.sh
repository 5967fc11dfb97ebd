#!/usr/bin/env bash
# The service's completion: its options are those of its --help, and each
# option's value is completed, not offered more options.
#   completion_moveltad_test.sh COMPLETION MOVELTAD
set -u
source "$1"

complete_fn=_moveltad
source "$(dirname "$0")/completion_lib.sh"

# Every option --help lists, and no other.
options=$("$2" --help | grep -oE '(^|[ ,])--?[a-zA-Z][a-zA-Z-]*' | tr -d ' ,' | sort -u | xargs)
[[ -n $options ]] || { echo "FAIL: no options in moveltad --help"; failed=1; }
expect "moveltad " "$options"
expect "moveltad --max" "--max-streams"

expect "moveltad --mqtt " "mqtt:// mqtts://"
expect "moveltad --mqtt mqtts" "mqtts://"
expect "moveltad --poll " "0 10s 30s 1m 5m"
expect "moveltad --trust 5" "500ms 5s"
expect "moveltad --max-streams " "64 512 1024 4096"
expect "moveltad --listen " "127.0.0.1:8731"
expect "moveltad --mqtt-prefix " "movelta"
expect "moveltad --discovery-prefix " "homeassistant"
expect "moveltad --id " ""
expect "moveltad --id = b" ""
expect "moveltad -d rfc" "rfc2217://"
expect "moveltad --device sock" "socket://"
scratch=$(mktemp -d)
touch "$scratch/bench.toml"
mkdir "$scratch/states"
expect "moveltad --config $scratch/be" "$scratch/bench.toml"
expect "moveltad --state-dir $scratch/" "$scratch/states"
rm -rf "$scratch"

complete -p moveltad | grep -q -- '-F _moveltad' || { echo "FAIL: not registered"; failed=1; }

[[ $failed == 0 ]] && echo "completion moveltad: all cases passed"
exit $failed
