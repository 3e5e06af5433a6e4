#!/bin/bash
# slurm_test.sh CASE BIN_DIR - the master inside a Slurm allocation of the
# test bed (testbed.sh --slurm: slurmctld, one slurmd per test host), run
# by the example batch script examples/slurm/popmaster.sbatch with `master
# --vm`: its private virtual machine spans the allocation's nodes, whose
# daemons pvm-srun starts as job steps. CASE is one of:
#   same-output  sbatch -N 3 runs master --vm -n 9: the nine workers go to
#                alpha, beta, gamma, alpha, ... (fort.1 and the workers' own
#                task output files say so), standard output equals that of
#                the same run in an allocation of one node, and when the job
#                has ended no pvmd, no torvo and no directory of the virtual
#                machine is left on any node.
#                On three nodes pvm-srun also runs on its own on beta, with
#                a PVM_TMP of its own that does not exist yet (as on a node
#                whose /tmp is its own, where the master's directory is not
#                there to be removed with the master): once its command's
#                session ends, and once its step is cancelled while the
#                session runs, neither its node directory nor that PVM_TMP
#                is left
#   eight-nodes  sbatch -N 8 of eight hosts (alpha .. theta) runs master
#                --vm -n 33, the most workers a group holds: placement round
#                robin from alpha, standard output that of one node, and
#                nothing left behind
#   scancel      the job is cancelled (scancel: SIGTERM to every step, the
#                batch step's master among them, SIGKILL after KillWait)
#                while its nine workers compute: the master ends by the
#                signal with no ERROR record on its standard output, and no
#                pvmd, no torvo and no directory of the virtual machine is
#                left on any node
#   own-pool     a program of one's own on the installed package
#                (tests/package/consumer: own_pool, own_worker; the
#                package tests' fixtures build them into PACKAGE_DIR, the
#                third argument): sbatch -N 3 runs own_pool, whose two pools
#                start their private virtual machine over the allocation's
#                nodes (pvm-srun of the install). Its 64 torvo workers go
#                22, 21 and 21 to the three nodes, every step is ok, the
#                crashing individual of its own pool comes back failed, the
#                6000 torvo results equal, bit for bit, those of the same
#                program on a private virtual machine of this one host, and
#                nothing is left on any node
# Status 77 (skip) when the bed cannot be built (not root, Slurm missing),
# a failure under CI=true.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/mh_lib.sh"
NPROC=9
HOSTS="alpha beta gamma"
BED_TIMEOUT=90 # seconds for the job in the bed: a safety net

# The batch script is the example, examples/slurm/popmaster.sbatch, with
# the built master, nine workers, and TMPDIR in run directory $1 (tmp/), so
# that what the virtual machine leaves behind is seen; sbatch hands the
# job this environment.
job_environment() {
  local dir=$1 delay=$2
  export MASTER="$BIN/master" WORKERS=$NPROC TMPDIR="$dir/tmp" TORVO_OUT="$dir/out"
  export TORVO_DELAY_MS=$delay
}

# Inside the bed: pvm-srun on its own, as a daemon's starter would run it,
# on node beta with a PVM_TMP of its own under run directory $1's TMPDIR:
# a command that ends, then one whose step is cancelled while it runs.
# What either leaves in TMPDIR is seen by slurm_run; a problem on the way
# is written to pvm-srun.out (their own output goes to srun.log).
srun_alone() {
  local dir=$1 i pid
  PVM_TMP="$dir/tmp/ended" "$BIN/pvm-srun" beta 'sleep 0.2' >>srun.log 2>&1 ||
    echo "pvm-srun of a command that ends: status $?" >>pvm-srun.out
  PVM_TMP="$dir/tmp/cancelled" "$BIN/pvm-srun" beta 'sleep 120' >>srun.log 2>&1 &
  pid=$!
  for ((i = 0; i < 300; i++)); do
    [ -d "$dir/tmp/cancelled/node.beta" ] && break
    sleep 0.1
  done
  [ -d "$dir/tmp/cancelled/node.beta" ] || echo "pvm-srun made no node directory" >>pvm-srun.out
  scancel --name=pvmd
  wait "$pid"
}

# Inside the bed: submit the job of run directory $2 on $3 nodes and wait
# for its end (--wait); with $4 = cancel, cancel it once its workers
# compute. Then wait (bounded) until nothing of the virtual machine is left.
inner() {
  local dir=$2 nodes=$3 action=$4 delay=$5 id i left
  cd "$dir" || exit 1
  echo "$MH_ID" >id
  job_environment "$dir" "$delay"
  if [ "$action" = own ]; then
    printf '#!/bin/bash\nexec "$@" >"%s/own.out" 2>"%s/own.err"\n' "$dir" "$dir" >own.sbatch
    sbatch --wait -N "$nodes" -o slurm.out own.sbatch "$OWN_DIR/own_pool" \
      "$OWN_PREFIX/bin/torvo" "$OWN_DIR/own_worker" "$dir/values" >sbatch.out 2>&1
    echo $? >master.rc
  elif [ "$action" = cancel ]; then
    id=$(sbatch --parsable -N "$nodes" -o slurm.out "$JOB" "$dir") || exit 1
    for ((i = 0; i < 300; i++)); do
      [ "$(find out -name 'torvo_std*' 2>/dev/null | wc -l)" -ge "$NPROC" ] && break
      sleep 0.1
    done
    sleep 0.5
    scancel "$id"
    for ((i = 0; i < 300; i++)); do
      [ -z "$(squeue -h -j "$id" 2>/dev/null)" ] && break
      sleep 0.1
    done
    squeue -h -j "$id" >still.queued 2>&1
  else
    # The job's exit status is the master's (the script execs it).
    sbatch --wait -N "$nodes" -o slurm.out "$JOB" "$dir" >sbatch.out 2>&1
    echo $? >master.rc
    [ "$nodes" -gt 1 ] && srun_alone "$dir"
  fi
  for name in pvmd torvo own_worker; do
    left=$(mh_wait_gone "$name" 15) || echo "$left" >>left.procs
  done
  exit 0
}

JOB=$MH_DIR/../../examples/slurm/popmaster.sbatch
if [ "${1:-}" = --inner ]; then
  BIN=$6
  NPROC=$7
  inner "$@"
fi

CASE=${1:?usage: slurm_test.sh CASE BIN_DIR}
BIN=$(cd "${2:?usage: slurm_test.sh CASE BIN_DIR}" 2>/dev/null && pwd) || mh_skip "no directory $2"
for prog in master torvo pvm-srun; do
  [ -x "$BIN/$prog" ] || mh_skip "$BIN/$prog is not built yet"
done
if [ "$CASE" = own-pool ]; then
  PACKAGE=${3:?usage: slurm_test.sh own-pool BIN_DIR PACKAGE_DIR}
  export OWN_DIR=$PACKAGE/examples/consumer OWN_PREFIX=$PACKAGE/prefix
  for prog in "$OWN_DIR/own_pool" "$OWN_DIR/own_worker" "$OWN_PREFIX/bin/torvo"; do
    [ -x "$prog" ] || mh_skip "$prog is not built yet (the package tests' fixtures build it)"
  done
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mh_slurm_test.XXXXXX")
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"' EXIT

# slurm_run LABEL NODES DELAY-MS [cancel]: the job on a fresh Slurm bed.
slurm_run() {
  local label=$1 dir=$WORK/$1 rc
  mkdir -p "$dir/out" "$dir/tmp"
  cp "$MH_DIR/seq_d.in" "$MH_DIR/seq_t.in" "$dir/"
  cd "$dir" || exit 1
  mh_bed run --slurm --hosts "$HOSTS" --master alpha --timeout "$BED_TIMEOUT" --logs "$dir/logs" -- \
    "$MH_DIR/slurm_test.sh" --inner "$dir" "$2" "${4:-wait}" "$3" "$BIN" "$NPROC"
  rc=$?
  cd "$WORK" || exit 1
  [ "$rc" = 0 ] || mh_fail "$label: the bed ended with status $rc"
  [ -s "$dir/left.procs" ] && mh_fail "$label: processes left on the nodes: $(tr '\n' ' ' <"$dir/left.procs")"
  [ -s "$dir/still.queued" ] && mh_fail "$label: the job is still queued: $(cat "$dir/still.queued")"
  [ -z "$(ls -A "$dir/tmp")" ] || mh_fail "$label: left in TMPDIR: $(ls -A "$dir/tmp" | tr '\n' ' ')"
  if [ -s "$dir/id" ]; then mh_check_bed_gone "$(cat "$dir/id")"; fi
}

# The hosts of the nine workers from the own host alpha, round robin.
expected_hosts() {
  local -a hl
  local i
  read -r -a hl <<<"$1"
  for ((i = 0; i < NPROC; i++)); do echo "${hl[i % ${#hl[@]}]}"; done
}

# A complete run on the nodes $2 (in any order): status 0, the virtual
# machine of those nodes (in the allocation's order, as Slurm lists them),
# and the workers' hosts round robin in that order, in fort.1 and in their
# own files.
check_good_run() {
  local dir=$WORK/$1 hosts f
  [ "$(cat "$dir/master.rc" 2>/dev/null)" = 0 ] ||
    mh_fail "$1: the master ended with status $(cat "$dir/master.rc" 2>/dev/null)"
  hosts=$(sed -n 's/^ nhost= .* )=\([a-z]*\) *$/\1/p' "$dir/fort.1" | tr '\n' ' ')
  [ "$(tr ' ' '\n' <<<"$hosts" | sed '/^$/d' | sort | tr '\n' ' ')" = \
    "$(tr ' ' '\n' <<<"$2" | sort | tr '\n' ' ')" ] ||
    mh_fail "$1: the virtual machine's hosts are '$hosts', not those of '$2'"
  expected_hosts "$hosts" >"$dir/hosts.expected"
  sed -n 's/^ prmhost(1)= *\([a-z]*\) *$/\1/p' "$dir/fort.1" >"$dir/hosts.fort1"
  mh_same_file "$dir/hosts.fort1" "$dir/hosts.expected" "$1: placement in fort.1"
  for f in "$dir"/out/torvo_std*; do
    [ -e "$f" ] && sed -n 's/^ This computer =\([a-z]*\) *$/\1/p' "$f"
  done | sort >"$dir/hosts.files"
  sort "$dir/hosts.expected" >"$dir/hosts.expected.sorted"
  mh_same_file "$dir/hosts.files" "$dir/hosts.expected.sorted" "$1: hosts the workers saw"
}

show_run() {
  local f
  for f in "$1"/master.rc "$1"/slurm.out "$1"/sbatch.out "$1"/own.err "$1"/fort.1 "$1"/left.procs "$1"/srun.log "$1"/logs/slurm/*.log; do
    [ -s "$f" ] || continue
    echo "---- ${f#$WORK/}" >&2
    tail -n 20 "$f" >&2
  done
}

case $CASE in
  same-output)
    slurm_run three 3 0
    check_good_run three "alpha beta gamma"
    [ -e "$WORK/three/pvm-srun.out" ] &&
      mh_fail "three: pvm-srun on its own: $(cat "$WORK/three/pvm-srun.out")"
    slurm_run one 1 0
    check_good_run one "alpha"
    mh_same_file "$WORK/three/master.out" "$WORK/one/master.out" "standard output on three nodes against one"
    ;;
  eight-nodes)
    NPROC=33
    HOSTS="alpha beta gamma delta epsilon zeta eta theta"
    slurm_run eight 8 0
    check_good_run eight "$HOSTS"
    slurm_run one 1 0
    check_good_run one "alpha"
    mh_same_file "$WORK/eight/master.out" "$WORK/one/master.out" "standard output on eight nodes against one"
    ;;
  scancel)
    slurm_run cancelled 3 3000 cancel
    [ "$(find "$WORK/cancelled/out" -name 'torvo_std*' | wc -l)" -ge "$NPROC" ] ||
      mh_fail "cancelled: the workers never all started"
    grep -q '^ plistout(' "$WORK/cancelled/master.out" 2>/dev/null &&
      mh_fail "cancelled: the run finished before it was cancelled"
    grep -q 'ERROR' "$WORK/cancelled/master.out" 2>/dev/null &&
      mh_fail "cancelled: an ERROR record on standard output: $(grep ERROR "$WORK/cancelled/master.out")"
    ;;
  own-pool)
    # The reference: the same program on a private virtual machine of this
    # host (no daemon running for its PVM_TMP).
    ref=$WORK/reference
    mkdir -p "$ref/tmp" "$ref/none"
    (cd "$ref" && env PVM_TMP="$ref/none" TMPDIR="$ref/tmp" TORVO_OUT="$ref/out" PVM_ALLOW_ROOT=1 \
      PVM_EXPORT= timeout 300 "$OWN_DIR/own_pool" "$OWN_PREFIX/bin/torvo" "$OWN_DIR/own_worker" \
      "$ref/values" >"$ref/own.out" 2>"$ref/own.err") || mh_fail "reference: own_pool ended with status $?"
    BED_TIMEOUT=400 # 64 + 4 workers over three nodes of 2 shared cores
    slurm_run own 3 0 own
    dir=$WORK/own
    [ "$(cat "$dir/master.rc" 2>/dev/null)" = 0 ] ||
      mh_fail "own: the job ended with status $(cat "$dir/master.rc" 2>/dev/null): $(cat "$dir/own.err" 2>/dev/null)"
    printf '%s\n' "open torvo ok" "open own ok" "workers 64 4" "submit torvo 1000 ok" \
      "evaluate own 100 ok" "own failed=37 exact=99" "wait torvo 1000 ok" "evaluate torvo 5000 ok" \
      "close own ok" "close torvo ok" "all steps ok" >"$WORK/own.expected"
    mh_same_file "$ref/own.out" "$WORK/own.expected" "reference: own_pool's steps"
    mh_same_file "$dir/own.out" "$WORK/own.expected" "own: own_pool's steps"
    [ "$(wc -l <"$ref/values" 2>/dev/null)" = 6000 ] || mh_fail "reference: not 6000 individuals"
    mh_same_file "$dir/values" "$ref/values" "own: torvo's results on three nodes against one host"
    for f in "$dir"/out/torvo_std*; do
      [ -e "$f" ] && sed -n 's/^ This computer =\([a-z]*\) *$/\1/p' "$f"
    done | sort | uniq -c | awk '{ print $2, $1 }' >"$dir/hosts.got"
    printf 'alpha 22\nbeta 21\ngamma 21\n' >"$dir/hosts.expected"
    mh_same_file "$dir/hosts.got" "$dir/hosts.expected" "own: torvo workers a node"
    # The private virtual machine's keeper removes its directory as the
    # program ends: a bounded wait for it.
    for ((i = 0; i < 300; i++)); do
      [ -z "$(ls -A "$ref/tmp")$(ls -A "$ref/none")" ] && break
      sleep 0.1
    done
    [ -z "$(ls -A "$ref/tmp")$(ls -A "$ref/none")" ] ||
      mh_fail "reference: left in TMPDIR or PVM_TMP: $(ls -A "$ref/tmp") $(ls -A "$ref/none")"
    ;;
  *)
    echo "slurm_test.sh: unknown case $CASE" >&2
    exit 2
    ;;
esac

if [ "$MH_FAILED" != 0 ]; then
  for d in "$WORK"/*/; do show_run "${d%/}"; done
  exit 1
fi
echo "slurm $CASE: all checks passed"
