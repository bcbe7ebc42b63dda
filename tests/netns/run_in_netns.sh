#!/usr/bin/env bash
# Runs one test program in a private network namespace made for it, so that
# whatever it broadcasts or discovers never reaches the host's interfaces.
# Inside: lo up, and a veth pair whose far end lives in a second namespace
# of its own (a camera subnet with a 9000-byte MTU). Tests learn the far end
# from QV2_PEER_NETNS, QV2_PEER_DEVICE, QV2_PEER_IP, QV2_HOST_VETH_IP and
# QV2_HOST_VETH_DEVICE.
# Where no namespace can be made, the test is skipped (exit 77) with a note.
set -uo pipefail

# Listing the tests sends nothing.
for arg in "$@"; do
    if [ "$arg" = "--gtest_list_tests" ]; then
        exec "$@"
    fi
done

if [ -z "${QV2_IN_NETNS:-}" ]; then
    if ! unshare -n true 2>/dev/null; then
        echo "SKIPPED: no private network namespace can be made here (unshare -n needs" \
             "root or CAP_SYS_ADMIN); this test broadcasts and runs only inside one." >&2
        exit 77
    fi
    exec unshare -n env QV2_IN_NETNS=1 "$0" "$@"
fi

ip link set lo up || exit 1

# The far end's namespace lives as long as its placeholder process; both it
# and the test go when this script ends, however it ends.
peer=""
test_pid=""
cleanup() {
    for pid in $test_pid $peer; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

unshare -n sleep 86400 &
peer=$!
for _ in $(seq 50); do
    [ "$(readlink "/proc/$peer/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
done
if ip link add qv2host type veth peer name qv2cam 2>/dev/null &&
    ip link set qv2cam netns "$peer" &&
    ip addr add 198.18.0.1/24 dev qv2host &&
    ip link set qv2host mtu 9000 up &&
    nsenter -t "$peer" -n sh -c \
        'ip link set lo up && ip addr add 198.18.0.2/24 dev qv2cam && ip link set qv2cam mtu 9000 up'
then
    export QV2_PEER_NETNS="/proc/$peer/ns/net" QV2_PEER_DEVICE=qv2cam \
        QV2_PEER_IP=198.18.0.2 QV2_HOST_VETH_IP=198.18.0.1 \
        QV2_HOST_VETH_DEVICE=qv2host
else
    echo "note: no veth pair could be made; tests that need a second subnet skip" >&2
fi

"$@" &
test_pid=$!
wait "$test_pid"
status=$?
test_pid=""
exit "$status"
