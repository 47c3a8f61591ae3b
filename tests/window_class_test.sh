#!/usr/bin/env bash
# The viewer on a real X server (Xvfb, on a display it picks itself): its window's class
# (WM_CLASS) is the desktop entry's StartupWMClass and the entry's file ID, so that a desktop
# ties the window to its menu entry and icon; and its title names a table given on the command
# line, but not the one beside the program.
#   window_class_test.sh PLEXORA DESKTOP_FILE
set -euo pipefail
plexora=$1
desktop=$2
work=$(mktemp -d)
xvfb=
viewer=
cleanup() {
    [ -z "$viewer" ] || kill "$viewer" 2>/dev/null || true
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "window class test: $*" >&2
    exit 1
}

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
# A minute: on a machine busy with the other tests the server has taken more than ten seconds.
for _ in $(seq 600); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$(head -n 1 "$work/display")
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work

# The window of the running viewer, once it is mapped with its class set. The wait is as long as
# Xvfb's: a sanitized viewer on a machine busy with other tests has taken more than twenty seconds.
viewer_window() {
    for _ in $(seq 600); do
        local id
        # awk reads the whole tree: one that stops at the match can end xwininfo by SIGPIPE,
        # which pipefail and set -e turn into an end of this function without a word.
        id=$(xwininfo -root -tree | awk '/\("plexora" / && id == "" { id = $1 } END { print id }')
        if [ -n "$id" ]; then
            echo "$id"
            return
        fi
        kill -0 "$viewer" 2>/dev/null || fail "the viewer ended before its window appeared: $(cat "$work/viewer.log")"
        sleep 0.1
    done
    fail "no plexora window appeared in a minute: $(cat "$work/viewer.log")"
}

# Starts the viewer with its arguments, checks its window's class and title, and ends it.
check_viewer() {
    local title=$1
    shift
    "$@" >"$work/viewer.log" 2>&1 &
    viewer=$!
    local id
    id=$(viewer_window)
    local class
    class=$(xprop -id "$id" WM_CLASS)
    [ "$class" = "WM_CLASS(STRING) = \"plexora\", \"$wanted_class\"" ] ||
        fail "the window's class is $class, the desktop entry's $wanted_class"
    local name
    name=$(xprop -id "$id" _NET_WM_NAME)
    [ "$name" = "_NET_WM_NAME(UTF8_STRING) = \"$title\"" ] ||
        fail "the window's title is $name, not \"$title\""
    kill "$viewer"
    wait "$viewer" 2>/dev/null || true
    viewer=
}

entry_class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
desktop_id=$(basename "$desktop" .desktop)
[ "$entry_class" = "$desktop_id" ] ||
    fail "StartupWMClass=$entry_class is not the desktop file ID $desktop_id"
wanted_class=$entry_class

caption="Venrik's Plexora Rls. 1.0"
mkdir "$work/bin"
cp "$plexora" "$work/bin/plexora"
printf '192.0.2.0 - 192.0.2.9 #A - Peru\r\n' >"$work/bin/ip.txt"
printf '198.51.100.0 - 198.51.100.255 #B - Germany\r\n' >"$work/other table.txt"
check_viewer "$caption" "$work/bin/plexora"
check_viewer "$work/other table.txt — $caption" "$work/bin/plexora" "$work/other table.txt"
echo "window class test: WM_CLASS \"plexora\", \"$wanted_class\"; titles as wanted"
