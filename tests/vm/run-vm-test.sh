#!/usr/bin/env bash
# Boots Debian's kernel in qemu with an initramfs holding busybox, the kernel
# modules, the built client and test hub, and runs guest-scenario.sh in it.
# Passes only when every step line the guest prints says PASS.
#   run-vm-test.sh CLIENT FAKEHUB WORKDIR
# Environment: TAZ_VM_CACHE (kernel cache, /var/cache/tazclient-vm),
#              TAZ_VM_TIMEOUT (seconds for the whole boot, 1200),
#              TAZ_VM_APPEND (more kernel parameters).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
client=${1:?client binary}
hub=${2:?fakehub binary}
work=${3:?work directory}
cache=${TAZ_VM_CACHE:-/var/cache/tazclient-vm}
limit=${TAZ_VM_TIMEOUT:-1200}
skip=77

# The steps the scenario must report, in order.
steps=("1 disk" "2 keyboard" "3 second-use" "6 storage-unbind" "4a stop-using" "4b hub-killed"
       "4c hub-frozen" "4d exit" "5 dmesg" "7a relay" "7b crowded"
       "8a cut-both" "8b hub-not-sending" "8c hub-not-reading" "8d hub-stopped" "8e pings-unanswered")
modules=(usbip-core vhci-hcd usb-storage sd_mod usbhid hid-generic veth sch_netem sch_tbf)
gnu_tools=(/usr/bin/dd /usr/bin/sha256sum /usr/bin/cmp)

qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ]; then
  echo "SKIP: qemu-system-x86_64 is not installed (package qemu-system-x86), the VM test cannot run here"
  exit $skip
fi
if ! "$qemu" --version >/dev/null 2>&1; then
  echo "SKIP: $qemu cannot run here"
  exit $skip
fi

fail() { echo "FAIL: $*"; exit 1; }

# shellcheck source=guest-image.sh
. "$here/guest-image.sh"
vm_kernel "$cache"
vm_root "$work"
for tool in "${gnu_tools[@]}"; do install_program "$tool" "$tool"; done
install_program "$client" /usr/local/bin/tazclient
install_program "$hub" /usr/local/bin/fakehub
# iproute2's own ip and tc (busybox's ip has no veth, namespaces or qdiscs).
install_program "$(readlink -f "$(command -v ip)")" /usr/local/bin/ip
install_program "$(command -v tc)" /usr/local/bin/tc
vm_modules "${modules[@]}"
vm_pack "$here/guest-scenario.sh"

echo "Booting $kernel ($release) with a $(($(stat -c %s "$work/initramfs.cpio") / 1048576)) MiB initramfs"
console=$work/console.log
start=$(date +%s)
vm_boot 2G "$limit" "$console"
elapsed=$(($(date +%s) - start))

echo "---- step lines (qemu ran ${elapsed} s, console in $console)"
grep -E '^STEP ' "$console" || true
ok=1
for step in "${steps[@]}"; do
  grep -qE "^STEP $step: PASS\$" "$console" || { ok=0; echo "missing or failed: STEP $step"; }
done
if [ "$status" -ne 0 ]; then
  ok=0
  [ "$status" -eq 124 ] && echo "qemu timed out after $limit s" || echo "qemu ended with status $status"
fi
grep -q '^GUEST END status 0$' "$console" || { ok=0; echo "the guest scenario did not end cleanly"; }
if [ $ok -ne 1 ]; then
  echo "---- console"
  cat "$console"
  exit 1
fi
echo "VM test passed"
