#!/usr/bin/env bash
# Runs every test: installs what is missing (all of scripts/deps.sh), builds
# everything, runs CTest.
# The multi-host tests need root and network namespaces; elsewhere CTest
# reports them as skipped with the reason. They run after the others, one
# at a time (each builds a test bed of several hosts on this machine); with
# MULTIHOST_LOCK naming a file they run under `flock` on it, so that runs
# that share a machine take turns with the bed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh" test
# The tests and benchmarks are turned on (scripts/run.sh configures a new
# build directory without them); arguments that follow may say otherwise.
"$root/scripts/build.sh" -DBUILD_TESTING=ON -DBUILD_BENCHMARKS=ON "$@"
cd "${BUILD_DIR:-$root/build}"
# A build with the sanitizers passes over libpvm3's own leaks (the file says
# which); the variable means nothing to other builds.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
status=0
ctest --output-on-failure -j2 -LE multihost || status=$?
lock=()
[[ -n "${MULTIHOST_LOCK:-}" ]] && lock=(flock "$MULTIHOST_LOCK")
"${lock[@]}" ctest --output-on-failure -L multihost || status=$?
exit "$status"
