#!/usr/bin/env bash
# Sources the completion file and asks it for candidates, as bash would.
set -u
source "$1"

complete_fn=_sindabor_bin
source "$(dirname "$0")/completion_lib.sh"

all="-d -r -s -f -g -i -h -v --device --card --set --switch --get --init --help --version --for --json --trace --list"
expect "Sindabor.bin " "$all"
expect "Sindabor.bin --s" "--set --switch"
expect "Sindabor.bin -r 1 --g" "--get"
expect "Sindabor.bin -r " ""
expect "Sindabor.bin --set " ""
expect "Sindabor.bin -f " "1 2 3 4 5 6 7 8"
expect "Sindabor.bin --switch 3" "30 31 3x 3t 3r"
expect "Sindabor.bin --switch = 8" "80 81 8x 8t 8r"
expect "Sindabor.bin -f 9" ""
expect "Sindabor.bin -f 3t" ""
expect "Sindabor.bin -r 1 -f 31 --for " "100ms 300ms 500ms 1s 2s 5s 10s 1m 5m 1h"
expect "Sindabor.bin -r 1 -f 31 --for 1" "100ms 1s 10s 1m 1h"
expect "Sindabor.bin -r 1 -f 31 --f" "--for"
expect "Sindabor.bin -r 1 -g --j" "--json"

# Devices: whatever of the serial device names this machine has.
devices=$(for p in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/ttyXRUSB* /dev/serial/by-id/* /dev/serial/by-path/*; do [[ -e $p ]] && echo "$p"; done)
expect "Sindabor.bin -d " "$devices"
expect "Sindabor.bin --device = " "$devices"
ttyS=$(for p in /dev/ttyS*; do [[ -e $p ]] && echo "$p"; done)
expect "Sindabor.bin -r 1 -d /dev/ttyS" "$ttyS"
expect "Sindabor.bin -d /dev/nothing-here" ""
# A line over the network.
expect "Sindabor.bin -d rfc" "rfc2217://"
expect "Sindabor.bin -r 1 --device = sock" "socket://"
expect "Sindabor.bin -d rfc2217://" "rfc2217://"
# Any other name falls back to file names.
scratch=$(mktemp -d)
touch "$scratch/relaycards" "$scratch/relaycards-2"
mkdir "$scratch/relaylinks"
expect "Sindabor.bin -d $scratch/relay" "$scratch/relaycards $scratch/relaycards-2 $scratch/relaylinks/"
# A directory goes on with its slash.
expect "Sindabor.bin -d $scratch/relayl" "$scratch/relaylinks/"
rm -rf "$scratch"

# The file registers itself for the program's name.
complete -p Sindabor.bin | grep -q -- '-F _sindabor_bin' || { echo "FAIL: not registered"; failed=1; }

[[ $failed == 0 ]] && echo "completion: all cases passed"
exit $failed
