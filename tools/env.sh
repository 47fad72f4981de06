#!/usr/bin/env bash
# Runs a command in an environment that has CPython 3.14, NumPy, pybind11 3 and
# the C++ toolchain.
#
#   tools/env.sh CMD [ARGS...]
#
# If the host already has a suitable python3.14 (NumPy importable, pybind11 >= 3,
# cmake and a C++ compiler), CMD runs directly on the host. Otherwise a Debian sid
# root filesystem is created once with mmdebstrap outside the checkout (default
# /var/cache/filmstack/sid-root, override with FILMSTACK_ROOTFS) and CMD runs
# inside it through chroot, with the checkout bind-mounted at the same path.
# The mounts live in a private mount namespace and are also unmounted by a trap,
# so nothing is left mounted whichever way the command ends.
# The root also receives the free-threaded interpreter python3.14t from the
# shipped tarball (checksum verified), for the cp314t targets.
#
# FILMSTACK_ENV=host|chroot forces one of the two.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rootfs=${FILMSTACK_ROOTFS:-/var/cache/filmstack/sid-root}
pkgfile="$here/tools/packages.txt"
aptopts=(-o 'Acquire::Check-Valid-Until=false' -o 'Acquire::Check-Date=false')

host_ok() {
  command -v python3.14 >/dev/null 2>&1 || return 1
  command -v cmake >/dev/null 2>&1 || return 1
  command -v c++ >/dev/null 2>&1 || return 1
  python3.14 - <<'EOF' >/dev/null 2>&1 || return 1
import numpy, pybind11, pytest
assert int(pybind11.__version__.split(".")[0]) >= 3
EOF
}

pkg_hash() { sha256sum "$pkgfile" | cut -c1-16; }

make_rootfs() {
  command -v mmdebstrap >/dev/null 2>&1 || {
    echo "env: installing mmdebstrap on the host" >&2
    apt-get update -qq && apt-get install -y -qq mmdebstrap >/dev/null
  }
  local pkgs tmp
  pkgs=$(grep -v '^#' "$pkgfile" | xargs | tr ' ' ',')
  mkdir -p "$(dirname "$rootfs")"
  tmp="$rootfs.tmp.$$"
  rm -rf "$tmp"
  echo "env: creating Debian sid root filesystem in $rootfs (once; about a minute)" >&2
  mmdebstrap --variant=apt --include="$pkgs" \
    --aptopt 'Acquire::Check-Valid-Until "false"' \
    --aptopt 'Acquire::Check-Date "false"' \
    sid "$tmp" >&2
  pkg_hash >"$tmp/.filmstack-packages"
  rm -rf "$rootfs"
  mv "$tmp" "$rootfs"
}

update_rootfs() {
  # The package list grew since the root was made: install what is missing.
  echo "env: updating packages in $rootfs" >&2
  local pkgs
  pkgs=$(grep -v '^#' "$pkgfile" | xargs)
  cp /etc/resolv.conf "$rootfs/etc/resolv.conf" 2>/dev/null || true
  # shellcheck disable=SC2086
  chroot "$rootfs" /bin/sh -c "apt-get ${aptopts[*]} update -qq && \
    DEBIAN_FRONTEND=noninteractive apt-get ${aptopts[*]} install -y -qq --no-install-recommends $pkgs" >&2
  pkg_hash >"$rootfs/.filmstack-packages"
}

# The free-threaded interpreter (cp314t) with NumPy, shipped as a relocatable
# tarball built for sid: unpacked once into /opt/py314t of the root, after its
# checksum has been verified, and linked as /usr/local/bin/python3.14t.
ft_sha=d82df40da86f3c0449f872ed44efdb2c3ca06b3576f28e882eadb7499eb2f18c
ft_name=cpython-3.14.7t-numpy-2.4.6-sid-x86_64.tar.xz

ft_tarball() {
  local dir
  for dir in ${FILMSTACK_TOOLCHAINS:-} "$here/../shared/toolchains" /work/shared/toolchains; do
    if [ -f "$dir/$ft_name" ]; then
      echo "$dir/$ft_name"
      return 0
    fi
  done
  return 1
}

install_ft() {
  [ "$(cat "$rootfs/opt/py314t/.filmstack-sha256" 2>/dev/null)" = "$ft_sha" ] && return 0
  local tarball tmp
  if ! tarball=$(ft_tarball); then
    echo "env: $ft_name not found (looked in \$FILMSTACK_TOOLCHAINS, ../shared/toolchains);" \
      "the free-threaded interpreter is not installed" >&2
    return 0
  fi
  echo "$ft_sha  $tarball" | sha256sum --check --quiet - >&2 || {
    echo "env: checksum mismatch for $tarball: refusing to unpack it" >&2
    exit 1
  }
  echo "env: unpacking the free-threaded interpreter into $rootfs/opt/py314t" >&2
  tmp="$rootfs/opt/.py314t.tmp.$$"
  rm -rf "$tmp" && mkdir -p "$tmp"
  tar -xJf "$tarball" -C "$tmp"
  rm -rf "$rootfs/opt/py314t"
  mv "$tmp/py314t" "$rootfs/opt/py314t"
  rm -rf "$tmp"
  ln -sf /opt/py314t/bin/python3.14t "$rootfs/usr/local/bin/python3.14t"
  echo "$ft_sha" >"$rootfs/opt/py314t/.filmstack-sha256"
}

# Pure-Python packages of sid that the free-threaded interpreter may use too
# (their compiled speed-ups, built for cp314, are optional and not loaded).
ft_links=(yaml tqdm mpmath)

link_ft_packages() {
  local site="$rootfs/opt/py314t/lib/python3.14t/site-packages" pkg
  [ -d "$site" ] || return 0
  for pkg in "${ft_links[@]}"; do
    if [ -e "$rootfs/usr/lib/python3/dist-packages/$pkg" ] && [ ! -L "$site/$pkg" ] && [ ! -e "$site/$pkg" ]; then
      ln -s "/usr/lib/python3/dist-packages/$pkg" "$site/$pkg"
    fi
  done
}

run_chroot() {
  if [ ! -f "$rootfs/.filmstack-packages" ]; then
    make_rootfs
  elif [ "$(cat "$rootfs/.filmstack-packages")" != "$(pkg_hash)" ]; then
    ( exec 9>"$rootfs.lock"; flock 9; update_rootfs )
  fi
  ( exec 9>"$rootfs.lock"; flock 9; install_ft; link_ft_packages )
  # A private mount namespace: the mounts vanish with it even on SIGKILL.
  exec unshare --mount --propagation private -- \
    env FILMSTACK_IN_NS=1 "$here/tools/env.sh" "$@"
}

in_namespace() {
  local mounted=()
  cleanup() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      umount -l "${mounted[$i]}" 2>/dev/null || true
    done
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mnt() { mkdir -p "$2"; mount "${@:3}" "$1" "$2"; mounted+=("$2"); }
  mnt proc "$rootfs/proc" -t proc
  mnt /sys "$rootfs/sys" --rbind
  mnt /dev "$rootfs/dev" --rbind
  mnt "$here" "$rootfs$here" --bind
  cp /etc/resolv.conf "$rootfs/etc/resolv.conf" 2>/dev/null || true
  local envs=(HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 TERM="${TERM:-dumb}")
  local v
  for v in CI OMP_NUM_THREADS PYTEST_ADDOPTS FILMSTACK_BUILD_TYPE MPLBACKEND; do
    [ -n "${!v:-}" ] && envs+=("$v=${!v}")
  done
  local rc=0
  chroot "$rootfs" /usr/bin/env -i "${envs[@]}" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$PWD" "$@" || rc=$?
  exit "$rc"
}

[ $# -ge 1 ] || { echo "usage: tools/env.sh CMD [ARGS...]" >&2; exit 2; }

if [ "${FILMSTACK_IN_NS:-}" = 1 ]; then
  in_namespace "$@"
fi

mode=${FILMSTACK_ENV:-auto}
if [ "$mode" = host ] || { [ "$mode" = auto ] && host_ok; }; then
  exec "$@"
fi
[ "$(id -u)" = 0 ] || { echo "env: building the sid root needs root (no suitable python3.14 on this host)" >&2; exit 1; }
run_chroot "$@"
