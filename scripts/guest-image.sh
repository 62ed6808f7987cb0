#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds DIR/vm_image.vdi: a tiny bootable Linux guest for the QEMU controller, from
# Debian packages only (the kernel and busybox-static are downloaded, never
# installed), without mounts or loop devices. The result is cached; a second run
# copies it. Usage: scripts/guest-image.sh DIR
# Cache: $VMHERD_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/vmherd.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
out=$1
mkdir -p "$out"

cache=${VMHERD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vmherd}
mkdir -p "$cache"
# The image depends on this script (its /init and helpers) only.
key=$(md5sum "$here/guest-image.sh" | cut -c1-12)
cached=$cache/vm_image-$key.vdi

# Several test runs may ask at once: one builds, the others wait and copy.
exec 9>"$cache/guest-image.lock"
flock 9
if [ -f "$cached" ]; then
  cp "$cached" "$out/vm_image.vdi.tmp" && mv "$out/vm_image.vdi.tmp" "$out/vm_image.vdi"
  exit 0
fi

for tool in qemu-img sfdisk mkfs.vfat syslinux mcopy cpio dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || { echo "guest-image: $tool is missing (scripts/deps.sh)" >&2; exit 1; }
done
mbr=$(dpkg -L syslinux-common | grep '/mbr/mbr.bin$' | head -n 1)
[ -n "$mbr" ] || { echo "guest-image: syslinux-common has no mbr.bin" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vmherd-guest.XXXXXX")
trap 'rm -rf "$work"' EXIT
debs=$cache/debs
mkdir -p "$debs"

# The kernel the meta package points at, and busybox-static; kept between builds.
fetch() {
  local pkg=$1
  ls "$debs/${pkg}_"*.deb >/dev/null 2>&1 && return 0
  echo "guest-image: downloading $pkg" >&2
  (cd "$debs" && apt-get download -q "$pkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
  ls "$debs/${pkg}_"*.deb >/dev/null 2>&1 || { echo "guest-image: cannot download $pkg" >&2; exit 1; }
}
kpkg=$(ls "$debs"/linux-image-*-amd64_*.deb 2>/dev/null | head -n 1 | xargs -r basename | cut -d_ -f1 || true)
kernel_behind_meta() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1
}
if [ -z "$kpkg" ]; then
  kpkg=$(kernel_behind_meta)
  # A machine whose package lists were never fetched (or were cleaned) knows no kernel yet.
  if [ -z "$kpkg" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    kpkg=$(kernel_behind_meta)
  fi
  [ -n "$kpkg" ] || { echo "guest-image: no kernel package behind linux-image-amd64" >&2; exit 1; }
fi
fetch "$kpkg"
fetch busybox-static
dpkg-deb -x "$(ls "$debs/${kpkg}_"*.deb | head -n 1)" "$work/kernel"
dpkg-deb -x "$(ls "$debs"/busybox-static_*.deb | head -n 1)" "$work/bb"

# The initramfs: busybox with every applet but itself, the share and floppy modules,
# and the one that tells QEMU of a panic.
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,shared,lib/modules}
cp "$work/bb/bin/busybox" "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
  [ "$applet" = busybox ] && continue
  ln -sf busybox "$root/bin/$applet"
done
moddir=$(ls -d "$work"/kernel/lib/modules/*/kernel)
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci netfs fscache \
         9pnet 9pnet_virtio 9p floppy failover net_failover virtio_net pvpanic pvpanic-mmio; do
  f=$(find "$moddir" -name "$m.ko" | head -n 1)
  [ -n "$f" ] && cp "$f" "$root/lib/modules/$m.ko"
done

cat >"$root/init" <<'EOF'
#!/bin/sh
# The guest's whole life: modules, the job from the share (or the built-in one), power-off.
export PATH=/bin HOME=/tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci netfs fscache \
         9pnet 9pnet_virtio 9p floppy failover net_failover virtio_net pvpanic pvpanic-mmio; do
  [ -f /lib/modules/$m.ko ] && insmod /lib/modules/$m.ko 2>/dev/null
done
ip link set lo up 2>/dev/null
if share-mount; then
  [ -f /shared/job.sh ] && cp /shared/job.sh /tmp/job.sh
  share-umount
fi
cd /tmp
if [ -f /tmp/job.sh ]; then
  echo "guest: running job.sh"
  sh /tmp/job.sh
  echo "guest: job.sh ended ($?)"
else
  echo "guest: no job.sh; running the built-in job"
  for i in 1 2 3 4 5; do
    echo "guest: step $i of 5"
    date +%s | share-put heartbeat
    echo "0.$((i * 2))" | share-put progress
    sleep 1
  done
  echo "built-in job done" | share-put completion
fi
sync
poweroff -f
EOF
chmod 755 "$root/init"

cat >"$root/bin/share-mount" <<'EOF'
#!/bin/sh
# Mounts the share "shared" on /shared unless it is mounted already.
grep -q " /shared 9p " /proc/mounts && exit 0
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 shared /shared
EOF
cat >"$root/bin/share-umount" <<'EOF'
#!/bin/sh
# Unmounts /shared: a mounted share blocks the host's snapshots.
grep -q " /shared 9p " /proc/mounts || exit 0
umount /shared
EOF
cat >"$root/bin/share-put" <<'EOF'
#!/bin/sh
# share-put NAME: standard input to shared/NAME, atomically; the share is mounted
# only while writing.
[ -n "$1" ] || { echo "usage: share-put NAME" >&2; exit 2; }
tmp=/tmp/.share-put.$$
cat >"$tmp" || exit 1
share-mount || { rm -f "$tmp"; exit 1; }
cp "$tmp" "/shared/.$1.tmp" && mv "/shared/.$1.tmp" "/shared/$1"
rc=$?
share-umount
rm -f "$tmp"
exit $rc
EOF
cat >"$root/bin/share-get" <<'EOF'
#!/bin/sh
# share-get NAME: prints shared/NAME.
[ -n "$1" ] || { echo "usage: share-get NAME" >&2; exit 2; }
share-mount || exit 1
cat "/shared/$1"
rc=$?
share-umount
exit $rc
EOF
chmod 755 "$root"/bin/share-*

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1 >"$work/initrd")
cp "$(ls "$work"/kernel/boot/vmlinuz-* | head -n 1)" "$work/vmlinuz"
printf 'DEFAULT job\nPROMPT 0\nTIMEOUT 0\nLABEL job\n  KERNEL /vmlinuz\n  INITRD /initrd\n  APPEND console=ttyS0 panic=-1 quiet\n' \
  >"$work/syslinux.cfg"

# An MBR disk with one bootable FAT16 partition at 1 MiB, syslinux on both.
img=$work/img.raw
truncate -s 32M "$img"
printf 'label: dos\nstart=2048, type=6, bootable\n' | sfdisk -q "$img"
dd if="$mbr" of="$img" bs=440 count=1 conv=notrunc status=none
mkfs.vfat -F 16 --offset=2048 -n VMJOB "$img" $(( (32 * 1024 * 1024 - 1048576) / 1024 )) >/dev/null
syslinux --offset 1048576 --install "$img"
for f in vmlinuz initrd syslinux.cfg; do mcopy -i "$img@@1M" "$work/$f" "::/$f"; done
qemu-img convert -f raw -O vdi "$img" "$work/vm_image.vdi"

rm -f "$cache"/vm_image-*.vdi
mv "$work/vm_image.vdi" "$cached.tmp" && mv "$cached.tmp" "$cached"
cp "$cached" "$out/vm_image.vdi.tmp" && mv "$out/vm_image.vdi.tmp" "$out/vm_image.vdi"
echo "guest-image: built $out/vm_image.vdi (cached in $cache)" >&2
