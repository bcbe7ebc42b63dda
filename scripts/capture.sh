#!/usr/bin/env bash
# The SDK's main job against a simulated camera: inside a private network
# namespace (its loopback, and a veth pair into a second private namespace:
# nothing reaches the host's interfaces) it starts
# the simulated GigE camera program, waits for its ready line, runs the
# capture example, which finds the camera, captures and saves the last frame
# as out/capture.png, and stops the camera. Fails when either program fails
# or a wait runs out.
#
#   scripts/capture.sh SIM_CAMERA CAPTURE_EXAMPLE OUTPUT_DIRECTORY FRAMES [camera options...]
#
# Used by scripts/run.sh and by the capture-road test.
set -uo pipefail

if [ $# -lt 4 ]; then
    echo "usage: $0 SIM_CAMERA CAPTURE_EXAMPLE OUTPUT_DIRECTORY FRAMES [camera options...]" >&2
    exit 2
fi

# The namespace launcher of the tests: lo up, and everything it started goes
# when the command ends.
if [ -z "${QV2_IN_NETNS:-}" ]; then
    launcher="$(cd "$(dirname "$0")/.." && pwd)/tests/netns/run_in_netns.sh"
    "$launcher" "$0" "$@"
    status=$?
    if [ "$status" -eq 77 ]; then
        echo "capture: no private network namespace could be made (run as root);" \
             "the simulated camera answers discovery broadcasts and runs only inside one" >&2
        exit 1
    fi
    exit "$status"
fi

sim_camera=$1
capture_example=$2
output_directory=$3
frames=$4
shift 4
if ! [[ $frames =~ ^[1-9][0-9]{0,6}$ ]]; then
    echo "capture: not a frame count: $frames" >&2
    exit 2
fi

# Seconds: the camera's set-up, and the whole capture at no less than a
# frame a second (the example's own grab time-out ends a stalled stream long
# before; this one ends a hang).
readonly ready_timeout=10
readonly capture_timeout=$((120 + frames))
readonly stop_timeout=10

log_directory=$(mktemp -d)
camera_pid=""
cleanup() {
    if [ -n "$camera_pid" ]; then
        kill -KILL "$camera_pid" 2>/dev/null
        wait "$camera_pid" 2>/dev/null
    fi
    rm -rf "$log_directory"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

camera_log="$log_directory/camera.log"
"$sim_camera" "$@" >"$camera_log" 2>&1 &
camera_pid=$!

ready=""
for _ in $(seq $((ready_timeout * 20))); do
    if grep -q '^ready' "$camera_log"; then
        ready=yes
        break
    fi
    if ! kill -0 "$camera_pid" 2>/dev/null; then
        break
    fi
    sleep 0.05
done
if [ -z "$ready" ]; then
    if kill -0 "$camera_pid" 2>/dev/null; then
        echo "capture: the simulated camera did not get ready within ${ready_timeout} s:" >&2
    else
        echo "capture: the simulated camera ended before it was ready:" >&2
    fi
    cat "$camera_log" >&2
    exit 1
fi
echo "simulated camera: $(grep '^ready' "$camera_log")"

mkdir -p "$output_directory"
timeout --kill-after=10 "$capture_timeout" "$capture_example" "$output_directory" "$frames"
capture_status=$?
if [ "$capture_status" -eq 124 ]; then
    echo "capture: the capture example did not end within ${capture_timeout} s" >&2
fi

# The camera stops at SIGTERM and exits 0; anything else is its failure.
kill -TERM "$camera_pid" 2>/dev/null
camera_status=""
for _ in $(seq $((stop_timeout * 20))); do
    if ! kill -0 "$camera_pid" 2>/dev/null; then
        wait "$camera_pid"
        camera_status=$?
        break
    fi
    sleep 0.05
done
if [ -z "$camera_status" ]; then
    echo "capture: the simulated camera did not stop within ${stop_timeout} s" >&2
    camera_status=1  # the clean-up kills it
else
    camera_pid=""
fi
if [ "$camera_status" -ne 0 ] && [ -z "$camera_pid" ]; then
    echo "capture: the simulated camera failed (exit status $camera_status):" >&2
    cat "$camera_log" >&2
fi

if [ "$capture_status" -ne 0 ]; then
    echo "capture: the capture example failed (exit status $capture_status)" >&2
    exit 1
fi
[ "$camera_status" -eq 0 ] || exit 1
exit 0
