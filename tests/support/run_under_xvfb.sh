#!/usr/bin/env bash
# Runs a GUI test on a private X server and session bus, with HOME and the
# XDG folders in a temporary directory that is removed afterwards.
#   run_under_xvfb.sh PROGRAM [ARGS...]
set -uo pipefail
source "$(dirname "$0")/time_scale.sh"
home=$(mktemp -d /tmp/marrowby-gui-XXXXXX)
xvfb_pid=
cleanup() {
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
       XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
# Xvfb has no GPU (and these machines no DRM render node). WebKit's
# composited drawing stalls there as soon as a page paints a path, a mask or
# a blurred shadow, and the window keeps its first frame; drawn without
# compositing, the window shows what the page holds.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
unset WAYLAND_DISPLAY

# Xvfb keeps no lock files here, and -displayfd only finds a display whose
# socket name is free in its own network namespace: a run inside a test's
# namespace would take the same number as one outside, and the one that ends
# first removes the other's socket file. So each run holds a lock of ours on
# its display number for as long as it lives.
display=
for n in $(seq 100 999); do
  exec 9>"/tmp/.marrowby-xvfb-$n.lock"
  flock -n 9 || continue
  rm -f "$home/display"
  Xvfb ":$n" -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$home/display" 2>"$home/xvfb.log" &
  xvfb_pid=$!
  shown() { [[ -s "$home/display" ]] || ! kill -0 "$xvfb_pid" 2>/dev/null; }
  mb_wait_until 10 shown
  if [[ -s "$home/display" ]]; then
    display=$n
    break
  fi
  # Taken by a server that is not ours: try the next number.
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=
done
if [[ -z "$display" ]]; then
  echo "Xvfb did not start:" >&2
  cat "$home/xvfb.log" >&2
  exit 1
fi
export DISPLAY=:$display
dbus-run-session -- "$@"
