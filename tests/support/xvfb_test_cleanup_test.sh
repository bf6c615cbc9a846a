#!/usr/bin/env bash
# tests/support/xvfb-test leaves nothing behind, however it ends: its folder
# is gone and no Xvfb (nor the program it ran) lives on, after
#  - ctest's time-out: SIGSTOP to the script, SIGKILL to every process below
#    it (found through /proc), then SIGKILL to the script, as CMake's kwsys
#    does (cmsysProcess_KillPID);
#  - SIGKILL to the script alone;
#  - SIGTERM, SIGINT or SIGHUP to the script;
#  - the program's own end, whose status it passes on.
#
#   xvfb_test_cleanup_test.sh <xvfb-test>
set -u
script=$1
work=$(mktemp -d)
failures=0
trap 'rm -rf "$work"' EXIT
# Job control: each run in a process group of its own, and a background run
# that does not ignore SIGINT (it would, without it, and could not trap it).
set -m

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# children <pid>: the processes whose parent it is.
children() {
    local parent=$1 f line fields
    for f in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$f" || continue
        # After the command's name, which may hold spaces: state, parent, ...
        read -r -a fields <<<"${line##*) }"
        if [ "${fields[1]:-}" = "$parent" ]; then
            f=${f#/proc/}
            echo "${f%/stat}"
        fi
    done
}
descendants() {
    local c
    for c in $(children "$1"); do
        echo "$c"
        descendants "$c"
    done
}
# kwsysProcessKill: stop it, kill its children the same way, then kill it.
kill_tree() {
    local c
    kill -STOP "$1" 2>/dev/null
    for c in $(children "$1"); do kill_tree "$c"; done
    kill -KILL "$1" 2>/dev/null
}

# alive <pid>: running, not a zombie waiting to be reaped.
alive() {
    local line state
    read -r line 2>/dev/null <"/proc/$1/stat" || return 1
    state=${line##*) }
    [ "${state%% *}" != Z ]
}

# The server gets start_seconds to accept connections (the script's own
# bound); the program then starts, and the folder and the tree are gone once
# the script has ended: each gets a margin for a loaded machine, where many
# servers start together (a sanitizer build's tests). Deadlines are on the
# wall clock, not counted in sleeps, which a loaded machine stretches.
start_bound=$(sed -n 's/^start_seconds=\([0-9][0-9]*\)$/\1/p' "$script")
[ -n "$start_bound" ] || { echo "FAIL: no start_seconds line in $script" >&2; exit 1; }
margin=60

# Each way runs in folders of its own (its TMPDIR, the program's mark), so
# what one way leaves behind is counted against that way alone.
# set_way <way>: sets way, tmp and mark.
set_way() {
    way=$1
    tmp=$work/$way/tmp
    mark=$work/$way/display
    mkdir -p "$tmp"
}

# start: runs the script on a program that notes its display and sleeps;
# sets pid, and tree (every process below the script) once the program runs.
# A way whose program never ran is ended and its processes are killed.
start() {
    local deadline=$((SECONDS + start_bound + margin)) i
    TMPDIR=$tmp "$script" 320x240x24 -- bash -c 'echo "$DISPLAY" >"$1"; exec sleep 300' program "$mark" \
        >"$work/$way/output" 2>&1 &
    pid=$!
    while [ "$SECONDS" -le "$deadline" ] && [ ! -s "$mark" ] && alive "$pid"; do
        sleep 0.05
    done
    if [ ! -s "$mark" ]; then
        fail "$way: the program never ran ($((start_bound + margin)) s); the script said: $(cat "$work/$way/output")"
        kill_tree "$pid"
        { wait "$pid"; } 2>/dev/null
        return 1
    fi
    tree=$(descendants "$pid")
    local names=""
    for i in $tree; do names="$names $(cat "/proc/$i/comm" 2>/dev/null)"; done
    case " $names " in
        *" Xvfb "*) ;;
        *) fail "$way: no Xvfb below the script (saw:$names)" ;;
    esac
}

# expect_clean: the folder is gone and nothing of the tree lives, within the
# margin.
expect_clean() {
    local deadline=$((SECONDS + margin)) left p
    while :; do
        left=""
        for p in $tree; do alive "$p" && left="$left $p($(cat "/proc/$p/comm" 2>/dev/null))"; done
        if [ -z "$left" ] && [ -z "$(ls -A "$tmp")" ]; then return 0; fi
        [ "$SECONDS" -le "$deadline" ] || break
        sleep 0.05
    done
    [ -z "$left" ] || fail "$way: still running after ${margin} s:$left"
    [ -z "$(ls -A "$tmp")" ] || fail "$way: left behind after ${margin} s: $(ls -A "$tmp")"
    for p in $tree; do kill -KILL "$p" 2>/dev/null; done
}

for way in ctest-timeout KILL TERM INT HUP; do
    set_way "$way"
    start || continue
    case $way in
        ctest-timeout) kill_tree "$pid" ;;
        *) kill -"$way" "$pid" ;;
    esac
    { wait "$pid"; } 2>/dev/null  # no "Killed" notice
    expect_clean
done

# The program's own end: its status comes back, and nothing stays.
set_way exit
TMPDIR=$tmp "$script" 320x240x24 -- sh -c 'exit 3' >/dev/null 2>&1
status=$?
[ "$status" -eq 3 ] || fail "exit: status $status, not the program's 3"
tree=""
expect_clean

[ "$failures" -eq 0 ] && echo "xvfb-test cleans up after every ending"
exit $((failures > 0))
