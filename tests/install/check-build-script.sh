#!/usr/bin/env bash
# Runs build.sh's commands against stand-ins for dpkg-query (nothing installed),
# apt-get, cmake and ctest, and checks that a command whose tree has the tests
# installs GoogleTest first, and one whose tree leaves them out needs no more
# than the client's packages.
#   check-build-script.sh <build.sh>
set -euo pipefail
script=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$work/bin" "$work/checkout"
cp "$script" "$work/checkout/build.sh"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
for tool in apt-get ctest; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
done
# cmake --install also says where it ran: a relative --prefix or DESTDIR is taken from there.
printf '#!/bin/sh\ncase $1 in --install) echo "install in $PWD" >>"%s/calls" ;; esac\necho "cmake $*" >>"%s/calls"\n' \
  "$work" "$work" >"$work/bin/cmake"
chmod +x "$work/bin/"*

for cmd in build test run install; do
  : >"$work/calls"
  PATH="$work/bin:$PATH" bash "$work/checkout/build.sh" "$cmd" >"$work/out" 2>&1 || true
  installed=$(sed -n 's/^apt-get .* install -y //p' "$work/calls")
  [ -n "$installed" ] || fail "$cmd installs nothing although nothing is installed: $(cat "$work/out")"
  if grep -q '^cmake -S .*-DTAZ_TESTS=ON' "$work/calls"; then
    for p in libgtest-dev libgmock-dev; do
      grep -qw -- "$p" <<<"$installed" || fail "$cmd builds the tests without installing $p (installs: $installed)"
    done
  else
    grep -q '^cmake -S .*-DTAZ_TESTS=OFF' "$work/calls" || fail "$cmd configures neither with nor without the tests"
    ! grep -qw -- libgtest-dev <<<"$installed" || fail "$cmd installs GoogleTest for a tree without the tests"
  fi
  echo "$cmd: installs $installed"
done
# An install asked for from another folder with a relative prefix installs there.
mkdir "$work/caller"
: >"$work/calls"
(cd "$work/caller" && PATH="$work/bin:$PATH" bash "$work/checkout/build.sh" install --prefix stage) >"$work/out" 2>&1 ||
  fail "install: $(cat "$work/out")"
grep -qx "install in $work/caller" "$work/calls" ||
  fail "install does not run cmake --install in the caller's folder: $(cat "$work/calls")"
grep -qx "cmake --install $work/checkout/build --prefix stage" "$work/calls" ||
  fail "install does not install the checkout's tree with the caller's options: $(cat "$work/calls")"
echo "PASS"
