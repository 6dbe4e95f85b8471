# shellcheck shell=bash
# A private network namespace for the demo and the benchmark: everything they
# send, the discovery broadcast included, stays inside it.
#
# As root the namespace is made by `unshare -n` alone. A normal user needs
# `unshare -rn`, which first makes a user namespace in which the caller is
# root; that works only where the system allows unprivileged user namespaces.
# Root is not asked to make one, since the kernel refuses a new user
# namespace to a chrooted process, root or not, while a network namespace
# alone is still allowed there. Containers that forbid both are the case
# require_private_netns reports.

# The command that runs its arguments in a new network namespace.
if [[ $(id -u) -eq 0 ]]; then
    NETNS_UNSHARE=(unshare -n)
else
    NETNS_UNSHARE=(unshare -rn)
fi

# The identity of the network namespace this shell runs in.
current_netns() {
    readlink /proc/self/ns/net
}

# Stops the script, saying why, when no private namespace can be made here.
require_private_netns() {
    local name=$1 error
    if error=$("${NETNS_UNSHARE[@]}" true 2>&1); then
        return 0
    fi
    {
        echo "$name: cannot create a private network namespace:" \
            "${NETNS_UNSHARE[*]}: ${error:-failed}"
        echo "$name: everything it sends must stay inside one, so it does not run here."
        if [[ $(id -u) -ne 0 ]]; then
            echo "$name: this system most likely does not let a normal user create user namespaces."
            echo "$name: run it as root, or allow them, for example with"
            echo "$name:   sudo sysctl kernel.unprivileged_userns_clone=1     (Debian)"
            echo "$name:   sudo sysctl kernel.apparmor_restrict_unprivileged_userns=0  (Ubuntu)"
            echo "$name: and check that user.max_user_namespaces is not 0."
        fi
    } >&2
    exit 1
}

# Refuses to go on unless this shell runs in a network namespace other than
# the one named (the caller's original one), so that nothing can reach the
# machine's real network even when the inner part is started by hand.
require_inside_netns() {
    local name=$1 outer=$2
    if [[ -z $outer || $(current_netns) == "$outer" ]]; then
        echo "$name: refusing to run outside a private network namespace" >&2
        exit 1
    fi
}

# Brings up loopback and a veth pair. The default route through v0 gives the
# limited broadcast 255.255.255.255 a way out, without which sending it fails;
# the system hands a copy to the namespace's own sockets, and the copy that
# goes on the wire ends at v1, inside the namespace too. A device there
# answers from 10.0.0.1.
setup_private_network() {
    ip link set lo up
    ip link add v0 type veth peer name v1
    ip addr add 10.0.0.1/24 dev v0
    ip link set v0 up
    ip link set v1 up
    ip route add default via 10.0.0.254 dev v0
}
