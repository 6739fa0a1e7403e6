#!/usr/bin/env bash
# Installs what is missing, builds, and runs the client or the tests.
#   ./build.sh run [client options]   build the client alone and start it (needs root)
#   ./build.sh install [cmake --install options]
#                                     build the client alone and install it with its systemd unit
#                                     (/usr/local by default; --prefix DIR, DESTDIR honoured)
#   ./build.sh test                   build plain and sanitizer trees, run every test in both
#   ./build.sh build                  build the plain tree only (client, tests, tools, benchmarks)
set -euo pipefail
# The client runs where it was asked for, so that relative paths in its options
# (-c, -l, -r) name files there; the build happens in the checkout.
caller=$PWD
cd "$(dirname "$0")"
checkout=$PWD

# What the client needs to build and run (kmod: the client loads vhci_hcd with modprobe).
PACKAGES=(build-essential cmake pkg-config libwxgtk3.2-dev libboost-thread-dev libboost-system-dev
          libboost-date-time-dev libssl-dev liblz4-dev libavahi-core-dev kmod)
# What building the tests needs beyond that: GoogleTest.
TEST_BUILD_PACKAGES=(libgtest-dev libgmock-dev)
# What running them needs as well: the tools the tests run, and the real-kernel
# VM test's tools.
TEST_PACKAGES=("${TEST_BUILD_PACKAGES[@]}" openssl iproute2 util-linux mount procps
               qemu-system-x86 busybox-static cpio xz-utils)
# Seconds apt waits for the package lock that another apt or an unattended upgrade holds.
APT_LOCK_WAIT=${TAZ_APT_LOCK_WAIT:-300}

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

apt_get() { # apt-get arguments...
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" "$@"
}

# apt's lock time-out covers the package lock, not the lists lock of a running
# "apt-get update" (apt-daily): wait for that one here, with the same bound.
update_lists() {
  local log waited=0 status
  log=$(mktemp)
  while :; do
    status=0
    apt_get update 2>&1 | tee "$log" || status=$?
    if [ "$status" -eq 0 ]; then
      break
    fi
    if ! grep -q '^E: Could not get lock' "$log" || [ "$waited" -ge "$APT_LOCK_WAIT" ]; then
      break
    fi
    echo "Waiting for the package lists lock (another apt-get update runs), up to $((APT_LOCK_WAIT - waited)) s more"
    sleep 5
    waited=$((waited + 5))
  done
  rm -f "$log"
  return "$status"
}

install_missing() { # extra packages...
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  echo "(when another apt or an unattended upgrade holds the package lock, apt waits up to ${APT_LOCK_WAIT} s for it)"
  update_lists ||
    echo "warning: apt-get update failed (see above); installing from the package lists there are" >&2
  if ! apt_get install -y "${missing[@]}"; then
    echo "error: apt-get could not install: ${missing[*]} (apt's error is above)" >&2
    exit 1
  fi
}

install_test_needs() {
  install_missing "${TEST_PACKAGES[@]}"
  # The kernel that the VM test boots, cached outside the checkout; a failed
  # fetch fails only that test.
  "${sudo[@]}" tests/vm/fetch-kernel.sh ||
    echo "warning: no kernel for the VM test (vm_kernel_e2e fails until tests/vm/fetch-kernel.sh succeeds)" >&2
}

build_tree() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAZ_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

# The client and its libraries alone. A new tree leaves the tests out, so
# GoogleTest is not needed; a tree that has them keeps them.
build_client() {
  local tests=()
  [ -f build/CMakeCache.txt ] || tests=(-DTAZ_TESTS=OFF)
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
  cmake --build build -j"$(nproc)" --target tazclient
}

run_tests() { # dir
  (cd "$1" && ctest -j"$(nproc)" --output-on-failure --timeout 300)
}

cmd=${1:-test}
[ $# -gt 0 ] && shift
case "$cmd" in
  run)
    install_missing
    build_client
    cd "$caller"
    exec "$checkout/build/tazclient" "$@"
    ;;
  install)
    install_missing
    build_client
    # From the caller's folder, so that a relative --prefix or DESTDIR names a
    # folder there; sudo passes no environment on: DESTDIR goes by name.
    cd "$caller"
    "${sudo[@]}" env ${DESTDIR:+DESTDIR="$DESTDIR"} cmake --install "$checkout/build" "$@"
    [ -n "${DESTDIR:-}" ] ||
      echo "To start it now and at every boot: systemctl daemon-reload && systemctl enable --now tazclient"
    ;;
  build)
    install_missing "${TEST_BUILD_PACKAGES[@]}"
    build_tree build
    ;;
  test)
    install_test_needs
    build_tree build
    build_tree build-sanitize -DTAZ_SANITIZE=ON
    # A process beside the suite, outside it: a test that signals anything it
    # does not own may reach it, and then the run fails.
    sleep 86400 &
    sentinel=$!
    trap 'jobs -rp | grep -qx "$sentinel" && kill "$sentinel"' EXIT
    status=0
    echo "== plain build"
    run_tests build || status=1
    echo "== sanitizer build"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-sanitize || status=1
    if jobs -rp | grep -qx "$sentinel"; then
      kill "$sentinel"
    else
      echo "FAILED: the sentinel process beside the suite did not survive it" >&2
      status=1
    fi
    wait "$sentinel" 2>/dev/null || true
    exit $status
    ;;
  *)
    echo "usage: $0 run [client options] | install [cmake --install options] | test | build" >&2
    exit 2
    ;;
esac
