#!/usr/bin/env bash
# Installs what is missing (Debian):
#   scripts/deps.sh run    what building and running the master needs
#                          (scripts/run.sh): PVM, CMake, the compilers
#   scripts/deps.sh        that and what the tests, the benchmarks, the
#   scripts/deps.sh test   package and the fuzz targets need
#                          (scripts/test.sh, .ci/run)
set -euo pipefail
case "${1:-test}" in
  run) tests=0 ;;
  test) tests=1 ;;
  *)
    echo "usage: scripts/deps.sh [run|test]" >&2
    exit 2
    ;;
esac
need=()
want() {
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
  done
}
# The build of the programs and the library (Fortran too: the project's
# languages), and PVM; cpp-httplib and nlohmann's JSON for the status page's
# HTTP server and its JSON (communicate/run/status_server.cpp).
want pvm pvm-dev libtirpc-dev libcpp-httplib-dev nlohmann-json3-dev cmake g++ gfortran make \
  pkg-config
if ((tests)); then
  # The tests and benchmarks (GoogleTest, Google Benchmark); the Debian
  # package (dpkg-dev and file: cpack's dependency scan); the multi-host test
  # bed (ip, unshare, flock, ps); the job log's picture (scripts/timeline.py);
  # nm and objdump for the check that the library's layers hold at the linker.
  want libgtest-dev libgmock-dev libbenchmark-dev dpkg-dev file iproute2 util-linux procps \
    python3-matplotlib binutils
  # The Python package (python/): NumPy for the workers and the pool, SciPy
  # for the optimisers of its examples, pytest for its tests (tests/python/);
  # pip, setuptools and venv for the test of its pip install (test_pip.py).
  want python3 python3-numpy python3-scipy python3-pytest python3-pip python3-setuptools \
    python3-venv
  # lintian checks the Debian package (tests/package/deb.sh); clang-format the
  # sources' layout (.ci/run); chromium, its driver and Selenium drive the
  # status page in a real browser (tests/python/test_status_page.py).
  want lintian clang-format chromium chromium-driver python3-selenium
  # Slurm and munge: the Slurm tests run slurmctld and a slurmd per test host
  # (tests/multihost/testbed.sh --slurm); slurm-client gives master --vm
  # scontrol inside an allocation. The packages' own services are not used.
  want slurmctld slurmd slurm-client munge
  # clang and its runtime libraries build the fuzz targets (fuzz/run.sh).
  want clang libclang-rt-14-dev
fi
if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
