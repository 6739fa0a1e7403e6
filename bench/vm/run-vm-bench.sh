#!/usr/bin/env bash
# Boots Debian's kernel (the one tests/vm/fetch-kernel.sh caches) in qemu TCG and
# runs guest-bench.sh there: the same O_DIRECT dd runs through the client with
# its C++ test hub, through Linux's own USB/IP over loopback and on the gadget
# directly, in one boot. Prints the guest's table; asserts nothing about time.
#   run-vm-bench.sh BUILD_DIR [WORK_DIR]
# Needs qemu-system-x86, busybox-static, cpio and Debian's usbip package.
# Environment: TAZ_VM_CACHE (kernel cache, /var/cache/tazclient-vm),
#              TAZ_BENCH_MIB (MiB per read and write run, 200),
#              TAZ_BENCH_SMALL (count of 512 B reads, 2000),
#              TAZ_BENCH_ROUNDS (1: the usbip and client runs take turns this
#              many times, each with the sizes above; the table sums them),
#              TAZ_BENCH_SAMPLE (when set, one more run of small reads per path
#              while the threads' wait channels are sampled),
#              TAZ_BENCH_PERF (when set, one more run of small reads per path
#              under perf, whose profile is printed; needs perf on the host),
#              TAZ_VM_TIMEOUT (seconds for the whole boot, 1200).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
work=${2:-$build/vm-bench-work}
cache=${TAZ_VM_CACHE:-/var/cache/tazclient-vm}
limit=${TAZ_VM_TIMEOUT:-1200}
mib=${TAZ_BENCH_MIB:-200}
small=${TAZ_BENCH_SMALL:-2000}
sample=${TAZ_BENCH_SAMPLE:-}
perf=${TAZ_BENCH_PERF:-}
rounds=${TAZ_BENCH_ROUNDS:-1}

fail() { echo "run-vm-bench: $*" >&2; exit 1; }

client=$build/src/tazclient
[ -x "$client" ] || client=$(find "$build" -type f -name tazclient -perm -u+x | head -n 1)
hub=$(find "$build" -type f -name fakehub -perm -u+x | head -n 1)
[ -x "$client" ] || fail "no tazclient in $build (cmake --build $build --target tazclient)"
[ -x "$hub" ] || fail "no fakehub in $build (cmake --build $build --target fakehub_cli)"

modules=(usbip-core vhci-hcd usbip-host usb-storage sd_mod dummy_hcd libcomposite usb_f_mass_storage)
gnu_tools=(/usr/bin/dd)
for tool in qemu-system-x86_64 busybox cpio usbip usbipd; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (usbip: apt-get install usbip)"
done

# shellcheck source=../../tests/vm/guest-image.sh
. "$here/../../tests/vm/guest-image.sh"
vm_kernel "$cache"
vm_root "$work"
for tool in "${gnu_tools[@]}"; do install_program "$tool" "$tool"; done
install_program "$client" /usr/local/bin/tazclient
install_program "$hub" /usr/local/bin/fakehub
install_program "$(command -v usbip)" /usr/sbin/usbip
install_program "$(command -v usbipd)" /usr/sbin/usbipd
vm_copy /usr/share/misc/usb.ids /usr/share/hwdata/usb.ids
if [ -n "$perf" ]; then
  command -v perf >/dev/null || fail "TAZ_BENCH_PERF needs perf (apt-get install linux-perf)"
  install_program "$(command -v perf)" /usr/bin/perf
fi
vm_modules "${modules[@]}"
vm_pack "$here/guest-bench.sh" "export BENCH_MIB=$mib BENCH_SMALL=$small BENCH_SAMPLE=$sample BENCH_PERF=$perf BENCH_ROUNDS=$rounds"

echo "Booting $kernel ($release), $mib MiB per run, $small small reads, $rounds round(s)"
console=$work/console.log
start=$(date +%s)
vm_boot 3G "$limit" "$console"
echo "qemu ran $(($(date +%s) - start)) s (status $status), console in $console"
sed -n '/^BENCH BEGIN/,/^BENCH END/p' "$console" | grep -v '^BENCH \(BEGIN\|END\)'
grep -E '^bench: ' "$console" || true
grep -q '^BENCH END' "$console" || { echo "---- console (tail)"; tail -n 80 "$console"; exit 1; }
