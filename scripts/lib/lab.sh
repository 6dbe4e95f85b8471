# shellcheck shell=bash
# Simulated devices for scripts/lab and the fleet demo: device N listens at
# 10.0.0.N on the loopback interface of a private network namespace, with its
# log, its stored image and its ready file under a folder of the caller's.
#
# The namespace's own side is 10.0.0.254 on a veth pair whose far end holds
# no address. An address of 10.0.0.0/24 that no device has is looked for on
# that segment, where nothing answers, so that connecting to it fails after
# about three seconds as it does with a real device that is switched off. The
# default route through the pair gives the discovery broadcast a way out; the
# system hands a copy to every device's discovery socket, each of which
# announces its own address.
#
# Everything here sends packets: call it only after require_inside_netns.

LAB_SEGMENT_ADDRESS=10.0.0.254
# Device numbers run from 1 to this, below the namespace's own address.
LAB_DEVICES_MAX=253
# The process of every device started, by number.
declare -A LAB_PIDS=()

lab_address() {
    echo "10.0.0.$1"
}

lab_network() {
    ip link set lo up &&
        ip link add v0 type veth peer name v1 &&
        ip addr add "$LAB_SEGMENT_ADDRESS/24" dev v0 &&
        ip link set v0 up &&
        ip link set v1 up &&
        ip route add default dev v0
}

# lab_device DEVSIM FOLDER N [OPTION]...: starts device N in the background
# with trelvo-devsim's OPTIONs, serving one session after another until it
# is stopped. Its files are FOLDER/10.0.0.N.{log,rom,ready}, and .err for
# what it says on standard error (a bad option, say).
lab_device() {
    local devsim=$1 folder=$2 number=$3
    shift 3
    local address
    address=$(lab_address "$number")
    ip addr show dev lo | grep -q " $address/32 " || ip addr add "$address/32" dev lo || return 1
    rm -f "$folder/$address.ready"
    "$devsim" --listen "$address" --announce "$address" --sessions 0 \
        --store "$folder/$address.rom" --log "$folder/$address.log" \
        --ready "$folder/$address.ready" "$@" </dev/null 2>"$folder/$address.err" &
    LAB_PIDS[$number]=$!
}

# Waits until every device started is listening. A device that ended, or
# one not ready within a time that leaves room for a busy machine, is named
# with the end of its log, and the wait fails.
lab_wait_ready() {
    local folder=$1 number address tries
    for number in "${!LAB_PIDS[@]}"; do
        address=$(lab_address "$number")
        tries=0
        while [[ ! -e $folder/$address.ready ]]; do
            if ! kill -0 "${LAB_PIDS[$number]}" 2>/dev/null || ((++tries > 600)); then
                echo "the simulated device at $address did not start:" >&2
                tail -n 5 "$folder/$address.err" "$folder/$address.log" >&2 2>/dev/null
                return 1
            fi
            sleep 0.05
        done
    done
}

# Stops every device started and waits for each to end.
lab_stop() {
    local number
    for number in "${!LAB_PIDS[@]}"; do
        kill "${LAB_PIDS[$number]}" 2>/dev/null || true
    done
    for number in "${!LAB_PIDS[@]}"; do
        wait "${LAB_PIDS[$number]}" 2>/dev/null || true
    done
    LAB_PIDS=()
}

# Ends every process still in this shell's network namespace but the shell
# itself: the devices, and whatever a command left running in the background.
# The namespace is the lab's own, so nothing else is in it. (A PID namespace
# would do the same, but a process in one sees the wrong /proc unless it
# mounts its own, which LeakSanitizer cannot work with and which keeps the
# simulated device, as root on kernels before 6.18, from telling a private
# network namespace from the machine's.)
lab_sweep() {
    local own round pid left
    own=$(readlink "/proc/$$/ns/net")
    own=${own//[/\\[}
    own=${own//]/\\]}
    for round in TERM TERM KILL; do
        left=()
        for pid in $(find /proc/[0-9]*/ns/net -maxdepth 0 -lname "$own" 2>/dev/null | cut -d/ -f3); do
            [[ $pid != "$$" ]] && left+=("$pid")
        done
        [[ ${#left[@]} -eq 0 ]] && return 0
        kill "-$round" "${left[@]}" 2>/dev/null || true
        sleep 0.2
    done
}

# The folder of the programs: TRELVO_BUILD_DIR when it is set (the programs
# are taken from there as they are; the tests point it at the build under
# test), else build/, built first when anything is missing or out of date.
lab_programs() {
    if [[ -n ${TRELVO_BUILD_DIR:-} ]]; then
        local program
        for program in trelvo trelvo-fleet trelvo-devsim; do
            if [[ ! -x $TRELVO_BUILD_DIR/$program ]]; then
                echo "$(basename "$0"): no $program in TRELVO_BUILD_DIR ($TRELVO_BUILD_DIR)" >&2
                return 1
            fi
        done
        LAB_BIN=$(cd "$TRELVO_BUILD_DIR" && pwd)
        return 0
    fi
    ensure_build || return 1
    LAB_BIN=$(pwd)/build
}
