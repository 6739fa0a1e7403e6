#!/usr/bin/env bash
# Fetches Debian's current kernel package for the VM test into a cache outside
# the checkout and unpacks it there, once per kernel version:
#   $TAZ_VM_CACHE/linux-image-<version>/   the unpacked package, modules.dep, vmlinux
#   $TAZ_VM_CACHE/current                  link to the one the VM test boots
# The version is the one Debian's linux-image-amd64 depends on today.
set -euo pipefail

cache=${TAZ_VM_CACHE:-/var/cache/tazclient-vm}
meta=${TAZ_VM_KERNEL_META:-linux-image-amd64}

fail() { echo "fetch-kernel: $*" >&2; exit 1; }

resolve() {
  apt-cache depends "$meta" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1
}

package=$(resolve || true)
if [ -z "$package" ]; then
  apt-get update -qq >/dev/null 2>&1 || true
  package=$(resolve || true)
fi
if [ -z "$package" ] && [ -f "$cache/current/.complete" ]; then
  echo "fetch-kernel: cannot resolve $meta's kernel now; keeping $(readlink "$cache/current")" >&2
  exit 0
fi
[ -n "$package" ] || fail "cannot resolve the kernel package that $meta depends on (apt-cache depends $meta)"

dir=$cache/$package
if [ -f "$dir/.complete" ]; then
  ln -sfn "$package" "$cache/current"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt drops root for the download when it can; the cache stays root's.
(cd "$work" && apt-get download -q -o APT::Sandbox::User=root "$package" >/dev/null) ||
  fail "apt-get download $package failed"
deb=$(ls "$work"/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "apt-get download $package left no .deb"
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x $deb failed"

release=$(ls "$work/root/lib/modules" | head -n 1)
[ -n "$release" ] || fail "$package holds no /lib/modules"
[ -f "$work/root/boot/vmlinuz-$release" ] || fail "$package holds no /boot/vmlinuz-$release"
# The package ships no modules.dep.
busybox depmod -b "$work/root" "$release" || fail "busybox depmod failed"

# The uncompressed kernel boots as PVH, much faster under TCG than the bzImage.
# Optional: the VM test falls back to vmlinuz without it.
image=$work/root/boot/vmlinuz-$release
offset=$(grep -abo $'\xfd7zXZ\x00' "$image" 2>/dev/null | head -n 1 | cut -d: -f1 || true)
if [ -n "$offset" ]; then
  # xz complains about the bytes after its stream; the ELF check below decides.
  tail -c +"$((offset + 1))" "$image" | xz -dc > "$work/root/boot/vmlinux" 2>/dev/null || true
  [ "$(head -c 4 "$work/root/boot/vmlinux" | od -An -c | tr -d ' ')" = '177ELF' ] || rm -f "$work/root/boot/vmlinux"
fi

echo "$release" > "$work/root/.release"
touch "$work/root/.complete"
rm -rf "$dir"
mv "$work/root" "$dir"
rm -f "$deb"
ln -sfn "$package" "$cache/current"
# Kernels that Debian has moved on from.
for old in "$cache"/linux-image-*; do
  [ "$old" = "$dir" ] || rm -rf "$old"
done
echo "VM test kernel: $package ($release) in $dir"
