#!/usr/bin/env bash
# The completion of movelta-sim, asked for candidates as bash would.
set -u
source "$1"

failed=0
expect() {
    local words=$1 want=$2
    read -ra COMP_WORDS <<<"$words"
    [[ $words == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _movelta_sim
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    want=$(printf '%s\n' $want | sort | xargs)
    if [[ $got != "$want" ]]; then
        echo "FAIL: [$words] gave [$got], wanted [$want]"
        failed=1
    fi
}

expect "movelta-sim --ba" "--background"
expect "movelta-sim --fa" "--fault --fault-cmd --fault-frame"
expect "movelta-sim --fault " "silence checksum code= address= data= split= cut= extra= echo flood= hangup noise="
expect "movelta-sim --fault s" "silence split="
expect "movelta-sim -c " "1 2 3"
expect "movelta-sim --cards " ""
scratch=$(mktemp -d)
touch "$scratch/frames.log"
expect "movelta-sim --log $scratch/fr" "$scratch/frames.log"
rm -rf "$scratch"
complete -p movelta-sim | grep -q -- '-F _movelta_sim' || { echo "FAIL: not registered"; failed=1; }

[[ $failed == 0 ]] && echo "completion of movelta-sim: all cases passed"
exit $failed
