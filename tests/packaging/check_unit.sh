#!/bin/sh
# The systemd unit as `systemd-analyze verify` sees it: not one warning. This runs
# without a running systemd (in a container, in CI): an instance of the unit is
# verified as a file, with ExecStart pointed at the built program (verify checks
# that it exists) and the checkout's man pages on MANPATH (verify looks up
# Documentation=man:). A copy with a misspelt key must draw a warning, so that a
# verify that says nothing proves something. The socket unit, when given, is
# verified beside the service it starts.
#   check_unit.sh UNIT PROGRAM MANDIR [SOCKET]
set -eu
unit=$1 program=$2 mandir=$3 socket=${4:-}
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is missing: scripts/setup installs Debian's systemd package" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/man/man1"
cp "$mandir"/*.1 "$work/man/man1/"

verify() {
    MANPATH="$work/man" systemd-analyze verify "$1" 2>&1
}

sed "s|^ExecStart=[^ ]*|ExecStart=$program|" "$unit" >"$work/vellaro@7070.service"
if ! out=$(verify "$work/vellaro@7070.service") || [ -n "$out" ]; then
    printf 'systemd-analyze verify of %s:\n%s\n' "$unit" "$out" >&2
    exit 1
fi

if [ -n "$socket" ]; then
    cp "$socket" "$work/vellaro@7070.socket"
    if ! out=$(verify "$work/vellaro@7070.socket") || [ -n "$out" ]; then
        printf 'systemd-analyze verify of %s:\n%s\n' "$socket" "$out" >&2
        exit 1
    fi
fi

sed 's/^PrivateTmp=/PrivatTmp=/' "$work/vellaro@7070.service" >"$work/broken@7070.service"
if out=$(verify "$work/broken@7070.service") && [ -z "$out" ]; then
    echo "systemd-analyze verify did not notice a misspelt key: this check proves nothing here" >&2
    exit 1
fi
echo "vellaro@.service${socket:+ and vellaro@.socket} verified"
