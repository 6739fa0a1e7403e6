#!/usr/bin/env bash
# Installs what is missing, builds, and runs the client or the tests.
#   ./build.sh run [client options]   build and start tazclient (needs root)
#   ./build.sh test                   build plain and sanitizer trees, run every test in both
#   ./build.sh build                  build the plain tree only
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(build-essential cmake pkg-config libwxgtk3.2-dev libboost-thread-dev libboost-system-dev
          libboost-date-time-dev libssl-dev liblz4-dev libavahi-core-dev libgtest-dev libgmock-dev
          openssl iproute2 util-linux mount procps)
# What only the tests need beyond that: the real-kernel VM test's tools.
TEST_PACKAGES=(qemu-system-x86 busybox-static cpio xz-utils)

install_missing() { # extra packages...
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

install_test_needs() {
  install_missing "${TEST_PACKAGES[@]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  # The kernel that the VM test boots, cached outside the checkout; a failed
  # fetch fails only that test.
  "${sudo[@]}" tests/vm/fetch-kernel.sh ||
    echo "warning: no kernel for the VM test (vm_kernel_e2e fails until tests/vm/fetch-kernel.sh succeeds)" >&2
}

build_tree() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

run_tests() { # dir
  (cd "$1" && ctest -j"$(nproc)" --output-on-failure --timeout 300)
}

cmd=${1:-test}
[ $# -gt 0 ] && shift
case "$cmd" in
  run)
    install_missing
    build_tree build
    exec ./build/tazclient "$@"
    ;;
  build)
    install_missing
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
    echo "usage: $0 run [options] | test | build" >&2
    exit 2
    ;;
esac
