# Installs the Debian packages that a script needs, when they are missing.
# Each argument is CHECK:PACKAGE, where CHECK is a command on the PATH or an
# absolute path that the package provides. As root the missing packages are
# installed with apt-get; otherwise they are named and the script stops.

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
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
    else
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
        return 1
    fi
}
