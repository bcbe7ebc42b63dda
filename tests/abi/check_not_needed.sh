#!/usr/bin/env bash
# Fails when a shared library records a need of another one: what it must
# reach without linking it.
#   check_not_needed.sh <readelf> <library> <library name it must not need>
set -euo pipefail

readelf=$1
library=$2
unwanted=$3

needed=$("$readelf" -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [[ -z $needed ]]; then
    echo "$library records no needed library at all: not a shared library?"
    exit 1
fi
if grep -q "^${unwanted}\.so" <<<"$needed"; then
    echo "$library needs $unwanted:"
    printf '%s\n' "$needed"
    exit 1
fi
echo "$library needs $(tr '\n' ' ' <<<"$needed")but not $unwanted"
