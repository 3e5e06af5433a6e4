#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian).
set -euo pipefail
need=()
for pkg in pvm pvm-dev libtirpc-dev cmake g++ binutils gfortran make pkg-config dpkg-dev file python3-matplotlib libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux procps; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
# The Python package (python/): NumPy for the workers and the pool, SciPy
# for the optimisers of its examples, pytest for its tests (tests/python/).
for pkg in python3 python3-numpy python3-scipy python3-pytest; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
# lintian checks the Debian package (tests/package/deb.sh); clang-format the
# sources' layout (.ci/run).
for pkg in lintian clang-format; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
# Slurm and munge: the Slurm tests run slurmctld and a slurmd per test host
# (tests/multihost/testbed.sh --slurm); slurm-client gives master --vm
# scontrol inside an allocation. The packages' own services are not used.
for pkg in slurmctld slurmd slurm-client munge; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
# clang and its runtime libraries build the fuzz targets (fuzz/run.sh).
for pkg in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
