# Installs the Debian packages that a script needs, when they are missing.
# Each argument is CHECK:PACKAGE, where CHECK is a command on the PATH or an
# absolute path that the package provides. As root the missing packages are
# installed with apt-get; otherwise they are named and the script stops.

# Another install running at the same time (a second script, the system's own
# updates) holds apt's locks for a while; wait for it rather than fail.
APT_WAIT=(-o DPkg::Lock::Timeout=600)

require_packages() {
    local missing=() entry check package
    for entry in "$@"; do
        check=${entry%%:*}
        package=${entry#*:}
        if [[ $check == /* ]]; then
            [[ -e $check ]] && continue
        else
            command -v "$check" >/dev/null 2>&1 && continue
        fi
        missing+=("$package")
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get "${APT_WAIT[@]}" update -qq
        apt-get "${APT_WAIT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
    else
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
        return 1
    fi
}
