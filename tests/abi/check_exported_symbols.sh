#!/usr/bin/env bash
# Compares the dynamic symbols a shared library defines with a checked-in list
# and prints the difference: a symbol leaving the list breaks programs built
# against an older library; a symbol joining it is a new promise to keep.
#   check_exported_symbols.sh <nm> <library> <expected list>
#   check_exported_symbols.sh <nm> <library> --print    writes the list body
set -euo pipefail

nm=$1
library=$2
expected=$3

# Skipped, because they say nothing of our interface and change with the
# compiler, its optimiser, the sanitizers and the library versions:
#  - anything in namespace std or boost (with "vtable for", "typeinfo for",
#    "typeinfo name for" or a template function's return type in front):
#    libstdc++ declares std with default visibility, and Boost marks its
#    shared-count base visible on purpose, so every instantiation of theirs
#    the library emits (shared_ptr control blocks, thread states, vector
#    growth) is exported whatever our marks say;
#  - typeinfo (and its name) of function and function-pointer types, which
#    those instantiations (shared_ptr deleters) and UBSan's checks refer to;
#  - the one-definition markers AddressSanitizer adds beside every exported
#    variable.
noise='^((vtable|typeinfo|typeinfo name) for )?([^ ]+ )?(std|boost)::'
noise+='|^typeinfo (name )?for [^ ]+ (\(\*\))?\('
noise+='|^__odr_asan[._]'

exported() {
    # Defined symbols only; the address and type columns dropped.
    "$nm" -DC --defined-only "$library" | cut -d' ' -f3- | grep -Ev "$noise" | LC_ALL=C sort -u
}

if [[ $expected == --print ]]; then
    exported
    exit 0
fi

listed=$(grep -Ev '^(#|$)' "$expected" | LC_ALL=C sort -u)
if ! difference=$(diff <(printf '%s\n' "$listed") <(exported)); then
    echo "The symbols $library exports differ from $expected"
    echo "('<' listed but no longer exported, '>' exported but not listed):"
    printf '%s\n' "$difference"
    exit 1
fi
echo "$(printf '%s\n' "$listed" | wc -l) exported symbols, as listed in $expected"
