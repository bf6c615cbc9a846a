#!/usr/bin/env bash
# check_setup_test.sh <source folder> <build folder>
set -uo pipefail
root=$1
build=$2
check=$root/scripts/check-setup
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

out=$("$check" "$build" 2>&1) || fail "the real set-up list was refused: $out"

# A copy of scripts/setup whose list lost one package the build uses.
grep -v -w 'libxcb-xtest0-dev' "$root/scripts/setup" >"$scratch/setup"
grep -q 'libxtst-dev' "$scratch/setup" || fail "the scratch list lost more than the one package"
out=$("$check" --setup "$scratch/setup" "$build" 2>&1)
status=$?
[ $status -eq 1 ] || fail "exit status $status for a list without libxcb-xtest0-dev (want 1): $out"
grep -q 'the build uses libxcb-xtest0-dev (/usr/include/xcb/xtest.h)' <<<"$out" ||
  fail "the missing package and its header are not named: $out"
[ "$(grep -c 'check-setup:' <<<"$out")" -eq 1 ] || fail "more than the one package named: $out"

# A header that no package owns (a hand install) fails too: a small ninja
# build in the scratch folder includes one from outside the tree.
mkdir -p "$scratch/hand" "$scratch/tiny"
echo '#define HANDMADE 1' >"$scratch/hand/handmade.h"
printf '#include "handmade.h"\nint handmade = HANDMADE;\n' >"$scratch/tiny/x.c"
cat >"$scratch/tiny/build.ninja" <<NINJA
rule cc
  command = cc -I$scratch/hand -MD -MF \$out.d -c \$in -o \$out
  depfile = \$out.d
  deps = gcc
build x.o: cc $scratch/tiny/x.c
NINJA
if ninja -C "$scratch/tiny" >/dev/null; then
  out=$("$check" "$scratch/tiny" 2>&1)
  status=$?
  [ $status -eq 1 ] || fail "exit status $status for a header from no package (want 1): $out"
  grep -q "$scratch/hand/handmade.h belongs to no Debian package" <<<"$out" ||
    fail "the header from no package is not named: $out"
else
  fail "the scratch build did not build"
fi

# The programs the tests start (tests/programs.txt) are checked the same way,
# here beside a scratch build that uses nothing from outside the compiler
# (the real build's check above covered the real list already).
mkdir -p "$scratch/small"
echo 'int small;' >"$scratch/small/x.c"
cat >"$scratch/small/build.ninja" <<NINJA
rule cc
  command = cc -MD -MF \$out.d -c \$in -o \$out
  depfile = \$out.d
  deps = gcc
build x.o: cc $scratch/small/x.c
NINJA
ninja -C "$scratch/small" >/dev/null || fail "the small scratch build did not build"
small=$scratch/small

# A list that names a program no package installs fails, naming it.
{ cat "$root/tests/programs.txt"; echo "vl-no-such-program  # made up"; } >"$scratch/programs"
out=$("$check" --programs "$scratch/programs" "$small" 2>&1)
status=$?
[ $status -eq 1 ] || fail "exit status $status for a made-up program (want 1): $out"
grep -q 'the tests start vl-no-such-program (.*), which is not installed' <<<"$out" ||
  fail "the made-up program is not named: $out"
[ "$(grep -c 'check-setup:' <<<"$out")" -eq 1 ] || fail "more than the made-up program named: $out"

# A set-up list that lost jwm (only the play window's stacking test starts
# it; nothing else pulls it in) fails on the program, not as a skipped test.
grep -v -w 'jwm' "$root/scripts/setup" >"$scratch/setup-nojwm"
grep -q 'xdotool' "$scratch/setup-nojwm" || fail "the scratch list lost more than jwm"
out=$("$check" --setup "$scratch/setup-nojwm" "$small" 2>&1)
status=$?
[ $status -eq 1 ] || fail "exit status $status for a list without jwm (want 1): $out"
grep -q 'the tests start jwm (/usr/bin/jwm) from jwm, which scripts/setup neither installs nor pulls in' <<<"$out" ||
  fail "the program whose package is missing is not named: $out"
[ "$(grep -c 'check-setup:' <<<"$out")" -eq 1 ] || fail "more than jwm named: $out"

# A program installed by hand (on PATH, owned by no package) fails too.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\n' >"$scratch/bin/vl-hand-program"
chmod +x "$scratch/bin/vl-hand-program"
echo "vl-hand-program" >"$scratch/hand-programs"
out=$(PATH="$scratch/bin:$PATH" "$check" --programs "$scratch/hand-programs" "$small" 2>&1)
status=$?
[ $status -eq 1 ] || fail "exit status $status for a program from no package (want 1): $out"
grep -q "the tests start vl-hand-program ($scratch/bin/vl-hand-program), which belongs to no Debian package" <<<"$out" ||
  fail "the program from no package is not named: $out"

# A list that is not there at all is an error of its own, not a pass.
"$check" --setup "$scratch/none" "$build" >/dev/null 2>&1
status=$?
[ $status -ne 0 ] || fail "a missing set-up file passed"
"$check" --programs "$scratch/none" "$small" >/dev/null 2>&1
status=$?
[ $status -ne 0 ] || fail "a missing program list passed"

[ $failures -eq 0 ] || exit 1
echo "check-setup passes the real lists and names the package or program a changed one lacks"
