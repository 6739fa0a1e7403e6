#!/usr/bin/env bash
# Boots Debian's kernel in qemu with an initramfs holding busybox, the kernel
# modules, the built client and test hub, and runs guest-scenario.sh in it.
# Passes only when every step line the guest prints says PASS.
#   run-vm-test.sh CLIENT FAKEHUB WORKDIR
# Environment: TAZ_VM_CACHE (kernel cache, /var/cache/tazclient-vm),
#              TAZ_VM_TIMEOUT (seconds for the whole boot, 600).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
client=${1:?client binary}
hub=${2:?fakehub binary}
work=${3:?work directory}
cache=${TAZ_VM_CACHE:-/var/cache/tazclient-vm}
limit=${TAZ_VM_TIMEOUT:-600}
skip=77

# The steps the scenario must report, in order.
steps=("1 disk" "2 keyboard" "3 second-use" "6 storage-unbind" "4a stop-using" "4b hub-killed"
       "4c hub-frozen" "4d exit" "5 dmesg")
modules=(usbip-core vhci-hcd usb-storage sd_mod usbhid hid-generic)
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

kdir=$cache/current
[ -f "$kdir/.complete" ] ||
  fail "no kernel in $cache (fetched by ./build.sh's install step: run tests/vm/fetch-kernel.sh with network)"
release=$(cat "$kdir/.release")
kernel=$kdir/boot/vmlinux
[ -f "$kernel" ] || kernel=$kdir/boot/vmlinuz-$release
moddir=$kdir/lib/modules/$release
[ -f "$moddir/modules.dep" ] || fail "$moddir/modules.dep is missing"
for tool in busybox cpio; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
busybox=$(command -v busybox)
ldd "$busybox" >/dev/null 2>&1 && fail "$busybox is not static (install busybox-static)"

case $work in /|"") fail "refusing the work directory '$work'" ;; esac
rm -rf "$work"
mkdir -p "$work"
root=$work/root
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/local/bin,etc,proc,sys,dev,tmp,run,lib/modules/"$release"}

# A program and the shared libraries it loads, each at its own path.
install_program() { # file, destination inside the root
  cp "$1" "$root$2"
  strip --strip-debug "$root$2" 2>/dev/null || true
  local lib
  ldd "$1" | grep -q 'not found' && fail "$1 needs a library that is not installed: $(ldd "$1" | grep 'not found')"
  for lib in $(ldd "$1" | grep -o '/[^ ]*' | sort -u); do
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}

cp "$busybox" "$root/bin/busybox"
for tool in "${gnu_tools[@]}"; do install_program "$tool" "$tool"; done
install_program "$client" /usr/local/bin/tazclient
install_program "$hub" /usr/local/bin/fakehub
# glibc loads its NSS back end on its own (user names): not in ldd's list.
for lib in /lib/x86_64-linux-gnu/libnss_files.so.2; do
  [ -e "$lib" ] && { mkdir -p "$root$(dirname "$lib")"; cp -L "$lib" "$root$lib"; }
done
printf 'root:x:0:0:root:/root:/bin/sh\n' > "$root/etc/passwd"
printf 'root:x:0:\n' > "$root/etc/group"
printf 'passwd: files\ngroup: files\nhosts: files\n' > "$root/etc/nsswitch.conf"
printf '127.0.0.1 localhost\n' > "$root/etc/hosts"

# The modules and everything they depend on, with their modules.dep lines.
declare -A wanted=()
for name in "${modules[@]}"; do
  line=$(awk -v n="${name//-/_}" -F: '{ b = $1; sub(/.*\//, "", b); sub(/\.ko.*$/, "", b); gsub(/-/, "_", b)
                                        if (b == n) { print; exit } }' "$moddir/modules.dep")
  [ -n "$line" ] || fail "module $name is not in $moddir/modules.dep"
  for path in $(echo "$line" | tr -d ':'); do wanted[$path]=1; done
done
for path in "${!wanted[@]}"; do
  target=${path%.xz}
  mkdir -p "$root/lib/modules/$release/$(dirname "$path")"
  case $path in
    *.ko.xz) xz -dc "$moddir/$path" > "$root/lib/modules/$release/$target" ;;
    *) cp "$moddir/$path" "$root/lib/modules/$release/$target" ;;
  esac
  grep "^$path:" "$moddir/modules.dep" | sed 's/\.ko\.xz/.ko/g' >> "$root/lib/modules/$release/modules.dep"
done

cp "$here/guest-scenario.sh" "$root/scenario.sh"
cat > "$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
sh /scenario.sh
echo "GUEST END status $?"
poweroff -f
INIT
chmod +x "$root/init" "$root/scenario.sh"
(cd "$root" && find . | cpio -o -H newc --quiet) > "$work/initramfs.cpio"
rm -rf "$root"

echo "Booting $kernel ($release) with a $(($(stat -c %s "$work/initramfs.cpio") / 1048576)) MiB initramfs"
console=$work/console.log
start=$(date +%s)
status=0
timeout -k 10 "$limit" "$qemu" -accel tcg -m 2G -smp 2 -nographic -no-reboot -nic none \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 quiet log_buf_len=4M" </dev/null 2>&1 | tr -d '\r' > "$console" || status=$?
rm -f "$work/initramfs.cpio"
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
