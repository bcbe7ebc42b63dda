#!/usr/bin/env bash
# Checks a shared library for what would keep it mapped after its last
# dlclose, whatever the build type that made it:
#  - the dynamic flag NODELETE, which forbids unloading outright;
#  - unique symbols (STB_GNU_UNIQUE, which GCC gives the inline and template
#    statics of the standard library): the dynamic linker never unloads an
#    object that defines one;
#  - exported definitions of names not the library's own, such as the
#    instantiations of standard library and Boost templates its objects emit:
#    a library loaded beside it (a dependency of its dependencies, or one it
#    opens itself) that uses the same instantiation binds to our copy, and if
#    that library stays loaded for a reason of its own, it keeps ours loaded
#    too. Which instantiations the optimiser leaves out of line changes with
#    the build type, so the set is checked, not a particular one;
#  - destructors of thread_local objects (__cxa_thread_atexit): while a thread
#    that touched one lives, the library stays;
#  - NEEDED entries the library must not have, because it loads them itself
#    when first used.
#   check_unloadable.sh <readelf> <nm> <library> <own names (extended regex of
#                       mangled names)> [not-needed library pattern ...]
set -euo pipefail

readelf=$1
nm=$2
library=$3
own=$4
shift 4

failed=0
fail() {
    echo "$library: $1"
    shift
    if [[ $# -gt 0 ]]; then
        printf '    %s\n' "$@"
    fi
    failed=1
}

dynamic=$("$readelf" -dW "$library")
if grep -Eq '\(FLAGS_1\).*NODELETE' <<<"$dynamic"; then
    fail "is marked NODELETE (linked with -z nodelete), so dlclose never unmaps it"
fi

mapfile -t unique < <("$readelf" -W --dyn-syms "$library" | awk '$5 == "UNIQUE" { print $8 }')
if [[ ${#unique[@]} -gt 0 ]]; then
    fail "defines unique symbols, which the dynamic linker never unloads (build with -fno-gnu-unique):" \
        "${unique[@]}"
fi

# Definitions only, judged by their mangled names, in which a template
# function's return type comes after its name; shown demangled.
mapfile -t foreign < <("$nm" -D --defined-only "$library" | awk '{ print $3 }' | sed 's/@.*//' |
    grep -Ev "$own" | c++filt | LC_ALL=C sort -u || true)
if [[ ${#foreign[@]} -gt 0 ]]; then
    fail "exports names not its own, which libraries loaded beside it bind to and so pin it" \
        "(hide them with the library's version script):" "${foreign[@]}"
fi

mapfile -t atexit < <("$nm" -D --undefined-only "$library" | awk '{ print $2 }' |
    grep -E '^__cxa_thread_atexit(_impl)?(@|$)' || true)
if [[ ${#atexit[@]} -gt 0 ]]; then
    fail "registers destructors of thread_local objects, which keep it loaded while their thread lives:" \
        "${atexit[@]}"
fi

for pattern in "$@"; do
    mapfile -t needed < <(grep -E '\(NEEDED\)' <<<"$dynamic" | grep -E "\[$pattern" || true)
    if [[ ${#needed[@]} -gt 0 ]]; then
        fail "links a library it should load only when first used:" "${needed[@]}"
    fi
done

if [[ $failed -ne 0 ]]; then
    exit 1
fi
echo "$library: nothing keeps it loaded after its last dlclose"
