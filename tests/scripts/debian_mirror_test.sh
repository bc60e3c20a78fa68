#!/usr/bin/env bash
# The fresh Debian root comes from the mirror this machine's apt names for
# bookworm itself, in either format of sources, else deb.debian.org.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/debian-mirror.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/glyphcam-mirror-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
# name | sources.list | sources.list.d/x.list | sources.list.d/x.sources | want
check() {
    local apt=$work/$RANDOM got
    mkdir -p "$apt/sources.list.d"
    [[ -z $2 ]] || printf '%s\n' "$2" >"$apt/sources.list"
    [[ -z $3 ]] || printf '%s\n' "$3" >"$apt/sources.list.d/x.list"
    [[ -z $4 ]] || printf '%s\n' "$4" >"$apt/sources.list.d/x.sources"
    got=$(APT_DIR=$apt debian_mirror)
    if [[ $got != "$5" ]]; then
        echo "FAILED: $1: got $got, want $5"
        failures=$((failures + 1))
    fi
}

check "nothing configured" "" "" "" http://deb.debian.org/debian
check "one-line, with options and comments" $'# deb http://old.example/debian bookworm main
deb-src http://src.example/debian bookworm main
deb http://sec.example/debian-security bookworm-security main
deb [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://one.example/debian bookworm main # here' \
    "" "" http://one.example/debian
check "another release only" "deb http://old.example/debian bullseye main" "" "" \
    http://deb.debian.org/debian
check "a .list file" "" "deb https://list.example/debian/ bookworm main" "" \
    https://list.example/debian/
check "deb822, disabled, source-only and security paragraphs passed over" "" "" $'Types: deb
URIs: http://off.example/debian
Suites: bookworm
Enabled: no

Types: deb-src
URIs: http://src.example/debian
Suites: bookworm

Types: deb
URIs: http://sec.example/debian-security
Suites: bookworm-security

# the mirror
Types: deb
URIs: http://first.example/debian http://second.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 -----END PGP PUBLIC KEY BLOCK-----' http://first.example/debian
check "sources.list before sources.list.d" "deb http://main.example/debian bookworm main" \
    "deb http://d.example/debian bookworm main" "" http://main.example/debian
((failures == 0)) && echo "debian_mirror: every case as expected"
exit $((failures > 0))
