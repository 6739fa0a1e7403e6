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
#              TAZ_BENCH_SAMPLE (when set, one more run of small reads per path
#              while the threads' wait channels are sampled),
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
qemu=$(command -v qemu-system-x86_64)
busybox=$(command -v busybox)
ldd "$busybox" >/dev/null 2>&1 && fail "$busybox is not static (install busybox-static)"

kdir=$cache/current
[ -f "$kdir/.complete" ] || fail "no kernel in $cache (run tests/vm/fetch-kernel.sh with network)"
release=$(cat "$kdir/.release")
kernel=$kdir/boot/vmlinux
[ -f "$kernel" ] || kernel=$kdir/boot/vmlinuz-$release
moddir=$kdir/lib/modules/$release
[ -f "$moddir/modules.dep" ] || fail "$moddir/modules.dep is missing"

case $work in /|"") fail "refusing the work directory '$work'" ;; esac
rm -rf "$work"
mkdir -p "$work"
root=$work/root
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/local/bin,etc,proc,sys,dev,tmp,run,var/run,lib/modules/"$release"}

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
install_program "$(command -v usbip)" /usr/sbin/usbip
install_program "$(command -v usbipd)" /usr/sbin/usbipd
for f in /lib/x86_64-linux-gnu/libnss_files.so.2 /usr/share/misc/usb.ids /usr/share/hwdata/usb.ids; do
  [ -e "$f" ] && { mkdir -p "$root$(dirname "$f")"; cp -L "$f" "$root$f"; }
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

cp "$here/guest-bench.sh" "$root/bench.sh"
cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin HOME=/root
export BENCH_MIB=$mib BENCH_SMALL=$small BENCH_SAMPLE=$sample
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
sh /bench.sh
echo "GUEST END status \$?"
poweroff -f
INIT
chmod +x "$root/init" "$root/bench.sh"
(cd "$root" && find . | cpio -o -H newc --quiet) > "$work/initramfs.cpio"
rm -rf "$root"

echo "Booting $kernel ($release), $mib MiB per run, $small small reads"
console=$work/console.log
start=$(date +%s)
status=0
timeout -k 10 "$limit" "$qemu" -accel tcg -m 3G -smp 2 -nographic -no-reboot -nic none \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 quiet log_buf_len=4M" </dev/null 2>&1 | tr -d '\r' > "$console" || status=$?
rm -f "$work/initramfs.cpio"
echo "qemu ran $(($(date +%s) - start)) s (status $status), console in $console"
sed -n '/^BENCH BEGIN/,/^BENCH END/p' "$console" | grep -v '^BENCH \(BEGIN\|END\)'
grep -E '^bench: ' "$console" || true
grep -q '^BENCH END' "$console" || { echo "---- console (tail)"; tail -n 80 "$console"; exit 1; }
