# shellcheck shell=bash
# scripts/demo --fleet: trelvo-fleet on 24 simulated devices, a few of which go
# wrong as real ones do, in a private network namespace (see scripts/lib/lab.sh
# for the devices' network).
#
# The plan, by device number: what each device does and the outcome it must
# end each run with. The first run holds what its waves and its failure limit
# stop; before the retry the device that was switched off is switched on, so
# the retry updates it and the held ones, and the two whose fault stays fail
# again. Every other device takes the image.
FLEET_DEMO_DEVICES=24
FLEET_DEMO_PASSWORD=secret
# 128 blocks at 15 ms each: about two seconds a device, so that the live
# display shows the devices climbing side by side.
FLEET_DEMO_IMAGE_BYTES=32768
FLEET_DEMO_BLOCK_MS=15
FLEET_DEMO_SLOW=3
FLEET_DEMO_REFUSES=4
FLEET_DEMO_OFF=5
FLEET_DEMO_OTHER_TEXT=6
FLEET_DEMO_CLOSING="Verify failed"
# One device first, then a quarter of them, then the rest; more than two
# failed devices hold every device not yet started, and so that the limit
# holds, no more than three run at once.
FLEET_DEMO_WAVES=(--waves 1,25%,100% --max-failed 2)

# The outcome device N must end the first run (1) or the retry (2) with.
# In the second wave (devices 2 to 7) the third failure, device 6, holds
# device 7 and the third wave, whichever of the devices before it ends first.
# The retry starts with device 7, which was never tried, and the three that
# failed last, which leaves it within the limit.
fleet_demo_expected() {
    local run=$1 number=$2
    case $number in
    "$FLEET_DEMO_REFUSES") echo refused ;;
    "$FLEET_DEMO_OTHER_TEXT") echo unconfirmed ;;
    "$FLEET_DEMO_OFF") [[ $run -eq 1 ]] && echo unreachable || echo ok ;;
    *)
        if [[ $run -eq 1 ]]; then
            if [[ $number -gt 6 ]]; then echo held; else echo ok; fi
        elif [[ $number -le 6 ]]; then
            echo skipped
        else
            echo ok
        fi
        ;;
    esac
}

fleet_demo_device() {
    local number=$1
    local options=(--password "$FLEET_DEMO_PASSWORD" --delay-ms "$FLEET_DEMO_BLOCK_MS")
    case $number in
    "$FLEET_DEMO_SLOW") options=(--password "$FLEET_DEMO_PASSWORD" --delay-ms 60) ;;
    "$FLEET_DEMO_REFUSES") options+=(--refuse 64:+) ;;
    "$FLEET_DEMO_OTHER_TEXT") options+=(--closing "$FLEET_DEMO_CLOSING") ;;
    esac
    lab_device "$bin/trelvo-devsim" "$results/devices" "$number" "${options[@]}"
}

# Compares the outcome of every device in the CSV with the plan; names
# each one that differs.
fleet_demo_check() {
    local run=$1 csv=$2 number address outcome wanted wrong=0
    declare -A found=()
    while IFS=, read -r address outcome _; do
        found[$address]=$outcome
    done < <(tail -n +2 "$csv")
    for ((number = 1; number <= FLEET_DEMO_DEVICES; number++)); do
        address=$(lab_address "$number")
        wanted=$(fleet_demo_expected "$run" "$number")
        if [[ ${found[$address]:-none} != "$wanted" ]]; then
            echo "demo: FAILED: $address ended ${found[$address]:-without a result}, not $wanted"
            wrong=1
        elif [[ $wanted == ok ]] && ! cmp -s "$results/sample.rom" "$results/devices/$address.rom"; then
            echo "demo: FAILED: $address is ok, but it did not store the image"
            wrong=1
        fi
    done
    return "$wrong"
}

# Shows the command with a prompt in front, then runs it in the results
# folder; the fleet's own exit status goes to fleet_status.
fleet_demo_run() {
    local word shown="$"
    for word in "$@"; do
        [[ $word == *" "* ]] && word="'$word'"
        shown+=" $word"
    done
    echo "$shown"
    fleet_status=0
    "$@" || fleet_status=$?
}

# Runs inside the namespace: the devices, the two runs and the checks.
fleet_inside() {
    local outer_netns=$1 results=$2
    require_inside_netns demo "$outer_netns"
    bin=$(cat "$results/.programs")
    rm -f "$results/.programs"
    if ! lab_network 2>"$results/network.err"; then
        echo "demo: cannot set up the private network: $(head -n 1 "$results/network.err")" >&2
        return 1
    fi
    rm -f "$results/network.err"
    trap 'lab_stop; lab_sweep' EXIT
    # A stop signal ends the demo once the running command has ended
    # (trelvo-fleet lets the devices in flight finish).
    trap 'exit 130' INT TERM HUP
    mkdir -p "$results/devices"
    local number list=()
    for ((number = 1; number <= FLEET_DEMO_DEVICES; number++)); do
        list+=("$(lab_address "$number")")
        [[ $number -eq $FLEET_DEMO_OFF ]] || fleet_demo_device "$number"
    done
    printf '%s\n' "${list[@]}" >"$results/devices.txt"
    lab_wait_ready "$results/devices" || return 1

    local rollout=("${FLEET_DEMO_WAVES[@]}")
    echo "demo: $FLEET_DEMO_DEVICES simulated devices at 10.0.0.1 to 10.0.0.$FLEET_DEMO_DEVICES, password \"$FLEET_DEMO_PASSWORD\", in a private network namespace;"
    echo "demo: like real ones, a few go wrong: 10.0.0.$FLEET_DEMO_SLOW is slow," \
        "10.0.0.$FLEET_DEMO_REFUSES refuses the image, 10.0.0.$FLEET_DEMO_OFF is switched off" \
        "(it never answers), and 10.0.0.$FLEET_DEMO_OTHER_TEXT closes with \"$FLEET_DEMO_CLOSING\""
    echo "demo: the update goes out in waves: one device, then a quarter of them, then the rest;"
    echo "demo: more than two failed devices stop it (so no more than three run at once), and --expect makes any other closing text a failure"
    echo

    cd "$results"
    export PATH="$bin:$PATH"
    # The password from a file only this user may read, as the manual asks:
    # on the command line every user of the machine would see it.
    (umask 077 && printf '%s\n' "$FLEET_DEMO_PASSWORD" >password)
    local common=(--password-file password --expect "Update complete" --list devices.txt
        --history history)
    fleet_demo_run trelvo-fleet "${rollout[@]}" "${common[@]}" \
        --csv results.csv --json results.json --log-dir logs sample.rom
    local first_status=$fleet_status
    echo
    echo "demo: the results are in $results:"
    echo "demo:   results.csv   one row per device (CSV)"
    echo "demo:   results.json  the same as JSON Lines, one object a line"
    echo "demo:   logs/         one transcript per device, such as logs/10.0.0.$FLEET_DEMO_REFUSES.log"
    echo "demo:   history/      the record of every run, a folder each (by default in your home)"
    echo "demo: 10.0.0.$FLEET_DEMO_OFF is switched on now. The command that retries only" \
        "the devices not updated:"
    fleet_demo_device "$FLEET_DEMO_OFF"
    lab_wait_ready "$results/devices" || return 1
    echo
    fleet_demo_run trelvo-fleet "${rollout[@]}" "${common[@]}" --only-failed results.csv \
        --csv retry.csv --json retry.json --log-dir retry-logs sample.rom
    local retry_status=$fleet_status
    echo

    local good=1
    fleet_demo_check 1 results.csv || good=0
    fleet_demo_check 2 retry.csv || good=0
    # Some device is never updated, so neither run may say that all were.
    if [[ $first_status -ne 1 || $retry_status -ne 1 ]]; then
        echo "demo: FAILED: trelvo-fleet ended with status $first_status and $retry_status, not 1 and 1"
        good=0
    fi
    if [[ $good -eq 1 ]]; then
        echo "demo: every device ended as it was set up to; 10.0.0.$FLEET_DEMO_REFUSES and" \
            "10.0.0.$FLEET_DEMO_OTHER_TEXT need a look (see 'man -l docs/trelvo-fleet.1')"
        return 0
    fi
    return 1
}

# Outside: the image, the namespace, and the results folder kept at the end.
fleet_demo() {
    local bin=$1 results
    results=$(mktemp -d "${TMPDIR:-/tmp}/trelvo-fleet-demo.XXXXXX")
    "$bin/trelvo-devsim" --make-image "$results/sample.rom" "$FLEET_DEMO_IMAGE_BYTES" >/dev/null
    echo "$bin" >"$results/.programs"
    local status=0
    "${NETNS_UNSHARE[@]}" bash "$repo/scripts/demo" --fleet-inside-namespace "$(current_netns)" \
        "$results" || status=$?
    # The devices' own files are the demo's, not results.
    rm -rf "$results/devices"
    return "$status"
}
