#!/usr/bin/env bash
# The completion of movelta-sim, asked for candidates as bash would.
set -u
source "$1"

complete_fn=_movelta_sim
source "$(dirname "$0")/completion_lib.sh"

expect "movelta-sim --ba" "--background"
expect "movelta-sim --fa" "--fault --fault-cmd --fault-frame --fault-card --fault-after --fault-times"
expect "movelta-sim --fault " "silence checksum code= address= data= split= cut= extra= echo flood= hangup noise= lost late="
expect "movelta-sim --fault l" "lost late="
expect "movelta-sim --chaos-" "--chaos-rate --chaos-kinds --chaos-power"
expect "movelta-sim --fault s" "silence split="
expect "movelta-sim -c " "1 2 3"
expect "movelta-sim --cards " ""
scratch=$(mktemp -d)
touch "$scratch/frames.log"
expect "movelta-sim --log $scratch/fr" "$scratch/frames.log"
expect "movelta-sim --record $scratch/fr" "$scratch/frames.log"
rm -rf "$scratch"
complete -p movelta-sim | grep -q -- '-F _movelta_sim' || { echo "FAIL: not registered"; failed=1; }

[[ $failed == 0 ]] && echo "completion of movelta-sim: all cases passed"
exit $failed
