# shellcheck shell=bash
# Installs the Debian packages that a script needs, when they are missing.
# As root the missing packages are installed with apt-get, after one line
# that says which and what for; otherwise they are named with the command
# that installs them, and the caller stops or leaves out what needs them.
#
# TRELVO_NO_INSTALL=1 makes every script install nothing and add no dpkg
# architecture, also as root: what is missing is only named.

# Another install running at the same time (a second script, the system's own
# updates) holds apt's locks for a while; wait for it rather than fail.
APT_WAIT=(-o DPkg::Lock::Timeout=600)

# The name the lines below are signed with: the script that was started.
packages_caller() {
    basename "$0"
}

# Whether this run may change the machine's packages: as root, with apt-get,
# and not forbidden by TRELVO_NO_INSTALL.
packages_may_install() {
    [[ ${TRELVO_NO_INSTALL:-} != 1 && $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1
}

# Names what is missing and how to install it, on standard error. The first
# argument says what the packages are for; the rest is the command to give.
packages_name_missing() {
    local reason=$1
    shift
    local why="not root"
    [[ ${TRELVO_NO_INSTALL:-} == 1 ]] && why="TRELVO_NO_INSTALL=1"
    echo "$(packages_caller): missing $reason; not installed ($why)" >&2
    echo "Install them with: $*" >&2
}

# Adds a dpkg architecture that is not there yet, saying so and why first.
packages_add_architecture() {
    local arch=$1 reason=$2
    dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
    [[ $(dpkg --print-architecture) == "$arch" ]] && return 0
    echo "$(packages_caller): adding the dpkg architecture $arch: $reason"
    dpkg --add-architecture "$arch"
}

# Installs the packages with apt-get, saying first which and what for.
packages_install() {
    local reason=$1
    shift
    echo "$(packages_caller): installing with apt-get: $* ($reason)"
    export DEBIAN_FRONTEND=noninteractive
    apt-get "${APT_WAIT[@]}" update -qq || return 1
    apt-get "${APT_WAIT[@]}" install -y -qq --no-install-recommends "$@"
}

# require_packages [--for REASON] CHECK:PACKAGE...
#
# Each CHECK:PACKAGE names a command on the PATH or an absolute path that
# the package provides. REASON says what the packages are for, in the line
# printed before they are installed (default: "for scripts/NAME"). Returns 0
# when everything is there (installed now or before), 1 otherwise.
require_packages() {
    local reason
    reason="for scripts/$(packages_caller)"
    if [[ ${1:-} == --for ]]; then
        reason=$2
        shift 2
    fi
    local missing=() entry check package
    for entry in "$@"; do
        check=${entry%%:*}
        package=${entry#*:}
        if [[ $check == /* ]]; then
            [[ -e $check ]] && continue
        else
            command -v "$check" >/dev/null 2>&1 && continue
        fi
        [[ " ${missing[*]} " == *" $package "* ]] || missing+=("$package")
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    if packages_may_install; then
        packages_install "$reason" "${missing[@]}"
        return
    fi
    packages_name_missing "${missing[*]} ($reason)" \
        "sudo apt-get install --no-install-recommends ${missing[*]}"
    return 1
}
