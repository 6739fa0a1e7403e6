# Sourced by tests/vm/run-vm-test.sh and bench/vm/run-vm-bench.sh: the cached
# kernel, the guest's initramfs (busybox, programs with their libraries,
# modules with their dependencies) and the qemu boot. The caller defines fail().

# Sets kdir, release, kernel (the uncompressed vmlinux when there is one) and moddir.
vm_kernel() { # cache directory
  kdir=$1/current
  [ -f "$kdir/.complete" ] ||
    fail "no kernel in $1 (fetched by ./build.sh's install step: run tests/vm/fetch-kernel.sh with network)"
  release=$(cat "$kdir/.release")
  kernel=$kdir/boot/vmlinux
  [ -f "$kernel" ] || kernel=$kdir/boot/vmlinuz-$release
  moddir=$kdir/lib/modules/$release
  [ -f "$moddir/modules.dep" ] || fail "$moddir/modules.dep is missing"
}

# Starts the guest's root in WORK/root (sets work and root) with a static busybox
# and the files glibc reads by itself.
vm_root() { # work directory
  case $1 in /|"") fail "refusing the work directory '$1'" ;; esac
  local busybox
  busybox=$(command -v busybox) || fail "busybox is not installed"
  ldd "$busybox" >/dev/null 2>&1 && fail "$busybox is not static (install busybox-static)"
  command -v cpio >/dev/null || fail "cpio is not installed"
  work=$1
  rm -rf "$work"
  mkdir -p "$work"
  root=$work/root
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/local/bin,etc,proc,sys,dev,tmp,run,var/run,lib/modules/"$release"}
  cp "$busybox" "$root/bin/busybox"
  # glibc loads its NSS back end on its own (user names): not in ldd's list.
  vm_copy /lib/x86_64-linux-gnu/libnss_files.so.2
  printf 'root:x:0:0:root:/root:/bin/sh\n' > "$root/etc/passwd"
  printf 'root:x:0:\n' > "$root/etc/group"
  printf 'passwd: files\ngroup: files\nhosts: files\n' > "$root/etc/nsswitch.conf"
  printf '127.0.0.1 localhost\n' > "$root/etc/hosts"
}

# Copies files that exist to the same paths inside the root.
vm_copy() { # files...
  local f
  for f in "$@"; do
    [ -e "$f" ] && { mkdir -p "$root$(dirname "$f")"; cp -L "$f" "$root$f"; }
  done
  return 0
}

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

# The modules and everything they depend on, with their modules.dep lines.
vm_modules() { # module names...
  local name line path target
  declare -A wanted=()
  for name in "$@"; do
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
}

# Writes the init that mounts the kernel's file systems and runs the guest
# script, packs the root into $work/initramfs.cpio and removes the root.
vm_pack() { # guest script, then lines for the init before the script runs (exports)
  local script=$1
  shift
  cp "$script" "$root/guest.sh"
  {
    echo '#!/bin/busybox sh'
    echo '/bin/busybox --install -s /bin'
    echo 'export PATH=/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin HOME=/root'
    printf '%s\n' "$@"
    cat <<'INIT'
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
sh /guest.sh
echo "GUEST END status $?"
poweroff -f
INIT
  } > "$root/init"
  chmod +x "$root/init" "$root/guest.sh"
  (cd "$root" && find . | cpio -o -H newc --quiet) > "$work/initramfs.cpio"
  rm -rf "$root"
}

# Boots the kernel with the initramfs under TCG (KVM hangs a stock kernel here)
# and writes the serial console to the file. Sets status (qemu's, 124 on time-out).
vm_boot() { # memory, seconds, console file
  local qemu
  qemu=$(command -v qemu-system-x86_64) || fail "qemu-system-x86_64 is not installed"
  status=0
  timeout -k 10 "$2" "$qemu" -accel tcg -m "$1" -smp 2 -nographic -no-reboot -nic none \
    -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 quiet log_buf_len=4M${TAZ_VM_APPEND:+ $TAZ_VM_APPEND}" </dev/null 2>&1 | tr -d '\r' > "$3" || status=$?
  rm -f "$work/initramfs.cpio"
}
