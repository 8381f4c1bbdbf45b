#!/bin/sh
# The man pages render without a single warning (groff -ww: every warning on).
# A page with an undefined macro must draw one, so that silence proves something.
#   check_man.sh PAGE...
set -eu
status=0
for page in "$@"; do
    out=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || true
    if [ -n "$out" ]; then
        printf '%s:\n%s\n' "$page" "$out" >&2
        status=1
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '.TH BROKEN 1\n.SH NAME\nbroken\n.XY\n' >"$work/broken.1"
if [ -z "$(groff -man -Tutf8 -ww -z "$work/broken.1" 2>&1)" ]; then
    echo "groff did not warn about an undefined macro: this check proves nothing here" >&2
    status=1
fi
[ "$status" -ne 0 ] || echo "the man pages render without warnings"
exit "$status"
