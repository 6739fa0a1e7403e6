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
for tool in apt-get cmake ctest; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
done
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
echo "PASS"
