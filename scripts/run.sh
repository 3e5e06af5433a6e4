#!/usr/bin/env bash
# Runs the master end to end on the bundled example (or on the directory
# given as the first argument, which must hold seq_d.in and seq_t.in).
#   scripts/run.sh [DIR] [MASTER OPTIONS ...]
# Arguments after DIR (all of them when the first begins with "-") go to the
# master, e.g. scripts/run.sh --summary --joblog jobs.tsv; relative file
# names are taken in the run directory examples/run/.
#
# Installs PVM and the build tools when they are missing (scripts/deps.sh
# run: not what only the tests need) and builds the programs the run needs
# (the master, torvo, pvm_probe; pvm-srun is copied when the build is
# configured), not the tests and benchmarks: a build directory configured
# here first leaves them out (BUILD_TESTING and BUILD_BENCHMARKS off, which
# scripts/test.sh turns on). When no virtual machine is running for this user (PVM_TMP, or
# /tmp by default), the master starts a private single-host one (master
# --vm), whose ep= finds build/bin/torvo, and halts it at the end. On a
# running virtual machine the master runs there: torvo must then be on every
# host's ep= path (the master hands TORVO_OUT to the workers itself).
# The workers write their task output files into $TORVO_OUT
# (default: <run directory>/torvo-out).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
input="$root/examples"
if [[ $# -gt 0 && "$1" != -* ]]; then
  input="$1"
  shift
fi
# Installing and building report on standard error: standard output is the master's.
"$root/scripts/deps.sh" run >&2
build="${BUILD_DIR:-$root/build}"
lean=()
[[ -f "$build/CMakeCache.txt" ]] || lean=(-DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF)
BUILD_TARGETS="master torvo pvm_probe" "$root/scripts/build.sh" "${lean[@]}" >&2
bin="$build/bin"

run="$root/examples/run"
mkdir -p "$run"
cp "$input/seq_d.in" "$input/seq_t.in" "$run/"
rm -f "$run"/fort.*
if [[ -z "${TORVO_OUT:-}" ]]; then
  # The default output directory shows this run's task output files only.
  export TORVO_OUT="$run/torvo-out"
  rm -f "$TORVO_OUT"/torvo_std*
fi
[[ $(id -u) -eq 0 ]] && export PVM_ALLOW_ROOT=1

vm=()
if "$bin/pvm_probe" >/dev/null 2>&1; then
  echo "run.sh: using the running virtual machine (PVM_TMP=${PVM_TMP:-/tmp})" >&2
else
  # The master starts a private single-host virtual machine (ep= build/bin,
  # wd= the run directory) and halts it at the end.
  echo "run.sh: no virtual machine is running; the master starts a private one (--vm)" >&2
  vm=(--vm)
fi

status=0
(cd "$run" && "$bin/master" "${vm[@]}" "$@") || status=$?
echo "run.sh: master exit status $status; run directory $run" >&2
echo "run.sh: master trace records: $run/fort.1" >&2
echo "run.sh: worker task output files in $TORVO_OUT:" >&2
ls -1 "$TORVO_OUT" >&2 2>/dev/null || echo "  (none)" >&2
exit "$status"
