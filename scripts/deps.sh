#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes sure the build and test tools are present. Sourced by the other scripts.
# As root, missing Debian packages are installed; otherwise they are named.

VMHERD_PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
                 clang libclang-rt-14-dev)
# The QEMU controller (nlohmann-json3-dev), its real machines and the guest image
# build (scripts/guest-image.sh downloads its kernel and busybox, never installs them).
VMHERD_PACKAGES+=(nlohmann-json3-dev qemu-system-x86 qemu-utils syslinux syslinux-common mtools
                  dosfstools fdisk cpio)
# The guest's network when a job enables it: passt (user-mode networking would open the
# host's loopback to the guest); iproute2 for the network-namespace test.
VMHERD_PACKAGES+=(passt iproute2)
# Wanted but not required: the report's browser test skips without it.
VMHERD_OPTIONAL_PACKAGES=(chromium)
# For trying the tests on a loaded host (scripts/stress.sh), not for CI.
VMHERD_LOAD_PACKAGES=(stress-ng)

vmherd_missing_packages() {
  local missing=() p
  for p in "${VMHERD_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  echo "${missing[@]}"
}

vmherd_ensure_optional() {
  local missing=() p
  for p in "${VMHERD_OPTIONAL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "deps: installing ${missing[*]}" >&2
    { apt-get update -qq >/dev/null &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null; } ||
      echo "deps: could not install ${missing[*]}; the browser test will skip" >&2
  else
    echo "deps: ${missing[*]} not installed; the browser test will skip" >&2
  fi
}

vmherd_ensure_deps() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "deps: not a Debian system; make sure these are installed: ${VMHERD_PACKAGES[*]}" >&2
    return 0
  fi
  local missing
  missing=$(vmherd_missing_packages)
  [ -z "$missing" ] && { vmherd_ensure_optional; return 0; }
  if [ "$(id -u)" -eq 0 ]; then
    echo "deps: installing $missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null && apt-get install -y -qq $missing >/dev/null || {
      echo "deps: apt-get could not install: $missing" >&2; return 1; }
    vmherd_ensure_optional
  else
    echo "deps: missing packages: $missing" >&2
    echo "deps: install them with: sudo apt-get install $missing" >&2
    return 1
  fi
}
