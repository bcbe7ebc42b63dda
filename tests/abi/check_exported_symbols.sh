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
# compiler, its optimiser and the standard library version:
#  - anything in namespace std (with "vtable for", "typeinfo for", "typeinfo
#    name for" or a template function's return type in front): libstdc++
#    declares std with default visibility, so every instantiation of its
#    templates the library emits (shared_ptr control blocks, thread states,
#    vector growth) is exported whatever our marks say;
#  - typeinfo names of function-pointer types, which those same
#    instantiations refer to (shared_ptr deleters);
#  - the sanitizers' bookkeeping symbols in instrumented builds.
noise='^((vtable|typeinfo|typeinfo name) for )?([^ ]+ )?std::'
noise+='|^typeinfo name for [^ ]+ \(\*\)'
noise+='|^__(asan|odr_asan|tsan|ubsan|sancov)'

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
