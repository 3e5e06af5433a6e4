#!/bin/bash
# master_test.sh CASE BIN_DIR - runs the master (BIN_DIR/master) with its
# workers (BIN_DIR/torvo) on the multi-host test bed and checks where the
# workers ran. CASE is one of:
#   placement-beta   hosts alpha beta gamma, master on beta: the five workers
#                    go to beta, gamma, alpha, beta, gamma
#   placement-alpha  master on alpha: workers on alpha, beta, gamma, alpha, beta
#   same-output      the master's standard output on three hosts (master on
#                    beta) equals that of a one-host virtual machine
#   failed-spawn     gamma cannot start torvo: every spawn request is still
#                    made, the master reports the trouble in fort.1, says on
#                    standard error that 2 of 5 tasks did not start on gamma
#                    (not that no host finds the program), ends with status 1
#                    and leaves no worker behind
#   host-delete      gamma is deleted from the virtual machine while its two
#                    workers (members 1 and 4, master on beta) compute their
#                    first jobs (TORVO_DELAY_MS=4000: the console's delete
#                    comes well within them on a busy machine too): the run
#                    finishes on alpha and beta with the standard output of
#                    an undisturbed one-host run, fort.1 names the two lost
#                    members and their jobs, and no worker is left
#   workers-12       master -n 12 on beta: the twelve workers wrap around the
#                    hosts (beta, gamma, alpha, beta, ...), fort.1, the task
#                    output files and the twelve stop notices say so
#                    (run with --no-respawn: nothing takes their place)
#   workers-33       master -n 33 on beta of eight hosts (alpha .. theta):
#                    the most workers a group holds, over the most hosts of
#                    the bed, placed round robin from beta (fort.1 and the
#                    task output files say so), 33 stop notices, and the
#                    standard output of the same run on one host
#   host-delete-respawn  the same deletion with the master's default
#                    replacements: two new workers take the lost members'
#                    places on alpha, then beta (the placement rotation goes
#                    on where the five workers left it), the run ends with five live
#                    workers (each takes the stop notice) and the standard
#                    output of an undisturbed one-host run; fort.1 names the
#                    two lost members and their replacements
#   host-cut, pvmd-killed  gamma vanishes without a delete while its two
#                    workers compute their first jobs: its network goes down
#                    (ip link set eth0 down inside gamma), or its pvmd is
#                    killed with SIGKILL (first jobs of 4 s, so that this
#                    comes within them on a busy machine too). PVM would
#                    notice only after minutes; with --job-timeout 10 (and
#                    --no-respawn: no new task is part of this case) the
#                    master kills the two workers, hands their jobs to the
#                    others and ends well within the bed's time with the
#                    standard output of an undisturbed one-host run; fort.1
#                    names the two timed-out members and their jobs, and no
#                    worker is left on alpha or beta
#   direct-route     hosts alpha beta gamma, master on beta: a run with the
#                    default route, then DIRECT_RUNS runs with --route direct
#                    in the same bed (links over TCP to alpha and gamma, over
#                    a Unix socket on beta): each prints what the first
#                    printed, every worker takes its stop notice (none ends
#                    with "parent task ended") and leaves its "jobs done="
#                    record, no worker is left after a run
#   pool-failed-spawn  a pool of six workers (tests/programs/pool_c_master on
#                    beta) whose spawn fails on gamma: the open says
#                    spawn_failed, and the four workers that did start on
#                    alpha and beta are gone while the program still runs
#   pool-failed-replacement  a pool of two workers (pool_c_master on beta,
#                    shift 2: on beta and alpha) on a bed whose gamma cannot
#                    start the program; one worker is killed before each of
#                    two evaluations: the first replacement fails on gamma
#                    (the next host of the rotation) and goes to alpha, the
#                    second passes gamma over and goes to alpha at once;
#                    both evaluations complete and nothing is left
#   master-killed    the master (on beta) is killed with SIGKILL while its
#                    workers on alpha, beta and gamma compute their first
#                    jobs: every worker ends by itself shortly after, saying
#                    in its task output file that its parent ended
# Where a worker ran is read twice: from the master's trace in fort.1 (the
# "prmhost(1)=" record before each spawn request) and from the worker's own
# task output file torvo_std<tid> (its "This computer =" record, the host name
# the worker sees). The host part of the task id (PVM 3.4: tid & 0x3ffc0000,
# the index of the host in configuration order) must name the same host.
# The workers find their output directory through TORVO_OUT, which reaches
# them only because the master's environment lists it in PVM_EXPORT (the
# pvmds of the bed run with a clean environment).
# Status 77 (skip) when the binaries are not built yet, a failure under CI=true.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/mh_lib.sh"
NPROC=5 # workers of a run

# Inside the bed, on the master's host, in run directory $2: run the master
# (with --workers $4 unless that is the default 5), then wait (bounded)
# until no torvo task is left: the master does not wait for its workers to
# end, and one still starting when it ended writes its task output file
# after it; with $3 = yes what is left then is recorded.
inner() {
  local bin=$1 dir=$2 left
  local -a args=()
  [ "${4:-5}" != 5 ] && args=(--workers "$4")
  cd "$dir" || exit 1
  echo "$MH_ID" >id
  env TORVO_OUT="$dir/out" PVM_EXPORT=TORVO_OUT "$bin/master" "${args[@]}" >stdout 2>stderr
  echo $? >master.rc
  if [ "$3" = yes ]; then
    left=$(mh_wait_gone torvo 5) || echo "$left" >left.procs
    "$MH_CONSOLE" "$MH_HOST" "ps -a" >ps.out 2>&1
  else
    mh_wait_gone torvo 30 >/dev/null
  fi
  exit 0
}

if [ "${1:-}" = --inner ]; then
  inner "$2" "$3" "$4" "${5:-5}"
fi

# Inside the bed, on the master's host, in run directory $2: one run of the
# master with the default route (stdout.0, out0/), then $3 runs with
# --route direct (stdout.<i>, out<i>/), each followed by a bounded wait until
# no torvo task is left. failed.runs lists the runs that did not end with
# status 0, left.runs those after which a worker was left.
inner_direct() {
  local bin=$1 dir=$2 runs=$3 i
  local -a route=()
  cd "$dir" || exit 1
  echo "$MH_ID" >id
  for ((i = 0; i <= runs; i++)); do
    [ "$i" -gt 0 ] && route=(--route direct)
    env TORVO_OUT="$dir/out$i" PVM_EXPORT=TORVO_OUT "$bin/master" "${route[@]}" \
      >"stdout.$i" 2>>stderr || echo "$i $?" >>failed.runs
    mh_wait_gone torvo 5 >/dev/null || echo "$i" >>left.runs
  done
  exit 0
}

if [ "${1:-}" = --inner-direct ]; then
  inner_direct "$2" "$3" "$4"
fi

# Inside the bed, on the master's host, in run directory $2: run the master
# (options: the words of $6) with workers that take $4 ms per job and, once
# every worker has started and is into its first job, disturb the run: $3 =
# delete deletes gamma from the virtual machine through the console of alpha
# (the master pvmd's host), $3 = kill kills the master. Then wait (bounded,
# $5 s) until no torvo task is left.
inner_disturbed() {
  local bin=$1 dir=$2 action=$3 pid i left
  local -a options
  read -r -a options <<<"${6:-}"
  cd "$dir" || exit 1
  echo "$MH_ID" >id
  env TORVO_OUT="$dir/out" TORVO_DELAY_MS="$4" PVM_EXPORT=TORVO_OUT:TORVO_DELAY_MS \
    "$bin/master" "${options[@]}" >stdout 2>stderr &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    [ "$(find "$dir/out" -name 'torvo_std*' | wc -l)" -ge "$NPROC" ] && break
    sleep 0.1
  done
  sleep 0.5
  case $action in
    delete) "$MH_CONSOLE" alpha "delete gamma" >delete.out 2>&1 ;;
    kill) kill -KILL "$pid" ;;
    cut) "$MH_RUN_ON" gamma ip link set dev eth0 down ;;
    killpvmd)
      # The hosts share one pid namespace: gamma's pvmd is found by its network's.
      for i in $(MH_HOSTS=gamma mh_procs_named pvmd); do kill -KILL "${i#gamma:}"; done
      ;;
  esac
  wait "$pid"
  echo $? >master.rc
  # Nothing reaches a host that is cut off: only the others must be empty.
  case $action in
    cut | killpvmd) MH_HOSTS="alpha beta" ;;
  esac
  left=$(mh_wait_gone torvo "$5") || echo "$left" >left.procs
  exit 0
}

# Inside the bed, on the master's host, in run directory $2: run the pool
# master pool_c_master with the steps $3 ... (words).
inner_pool() {
  local bin=$1 dir=$2
  shift 2
  cd "$dir" || exit 1
  echo "$MH_ID" >id
  env WORKTEST_OUT="$dir/out" PVM_EXPORT=WORKTEST_OUT "$bin/pool_c_master" "$@" >stdout 2>stderr
  echo $? >master.rc
  exit 0
}

if [ "${1:-}" = --inner-pool ]; then
  shift
  inner_pool "$@"
fi

if [ "${1:-}" = --inner-disturbed ]; then
  inner_disturbed "$2" "$3" "$4" "$5" "$6" "${7:-}"
fi

CASE=${1:?usage: master_test.sh CASE BIN_DIR}
BIN=$(cd "${2:?usage: master_test.sh CASE BIN_DIR}" 2>/dev/null && pwd) || mh_skip "no directory $2"
for prog in master torvo; do
  [ -x "$BIN/$prog" ] || mh_skip "$BIN/$prog is not built yet"
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mh_master_test.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# Host that receives task t (0-based) when the master runs on $1 of hosts $2.
task_host() {
  local -a hl
  local k
  read -r -a hl <<<"$2"
  for ((k = 0; k < ${#hl[@]}; k++)); do [ "${hl[k]}" = "$1" ] && break; done
  echo "${hl[(k + $3) % ${#hl[@]}]}"
}

# The exact fort.1 of the master on $1 with hosts $2; $3 = fail adds the
# two trouble records.
expected_fort1() {
  local -a hl
  local i k=0 n
  read -r -a hl <<<"$2"
  n=${#hl[@]}
  printf ' mycomp=%-30s len= %11d\n' "$1" "${#1}"
  for ((i = 1; i <= n; i++)); do
    printf ' nhost= %11d  host( %11d )=%-30s\n' "$n" "$i" "${hl[i - 1]}"
    [ "${hl[i - 1]}" = "$1" ] && [ "$k" = 0 ] && k=$i
  done
  printf ' I am host( %11d )=%-30s\n' "$k" "$1"
  for ((i = 0; i < NPROC; i++)); do
    printf ' prmhost(1)= %-30s\n' "$(task_host "$1" "$2" "$i")"
  done
  if [ "${3:-}" = fail ]; then
    printf ' trouble spawning %-30s\n' torvo
    printf '  Check tids for error code\n'
  fi
}

# Checks the task output files in $1/out: one per worker, each on the host
# its task id names, the hosts together those of the spawn order.
check_worker_files() {
  local dir=$1 master=$2 hosts=$3 f tid idx host got expected line
  local -a hl
  read -r -a hl <<<"$hosts"
  got=""
  for f in "$dir"/out/torvo_std*; do
    [ -e "$f" ] || continue
    tid=${f##*/torvo_std}
    if ! [[ $tid =~ ^[0-9]+$ ]]; then
      mh_fail "task output file ${f##*/}: no task id in its name"
      continue
    fi
    idx=$(((tid >> 18) & 0xfff))
    host=${hl[idx - 1]:-?}
    line=$(grep '^ This computer =' "$f")
    [ "$line" = "$(printf ' This computer =%-30s' "$host")" ] ||
      mh_fail "${f##*/}: task of host $host says '$line'"
    got="$got $host"
  done
  got=$(tr ' ' '\n' <<<"$got" | sed '/^$/d' | sort | tr '\n' ' ')
  expected=$(for ((i = 0; i < NPROC; i++)); do task_host "$master" "$hosts" "$i"; done | sort | tr '\n' ' ')
  [ "$got" = "$expected" ] || mh_fail "workers ran on: $got; expected: $expected"
}

# Task id of member $2 in run directory $1: the worker whose task output
# file records "me=" $2.
task_of_member() {
  local f
  for f in "$1"/out/torvo_std*; do
    if grep -q "^ me= *$2\$" "$f"; then
      echo "${f##*/torvo_std}"
      return
    fi
  done
  echo 0
}

# The five stop-notice records on standard output.
expected_stop_notices() {
  local i
  for ((i = 0; i < NPROC; i++)); do printf ' Kill notice from proc = %11d  has been sent!\n' "$i"; done
}

# Prints what a failed run left for diagnosis.
show_run() {
  local f
  for f in "$1"/master.rc "$1"/stderr "$1"/fort.1 "$1"/fort.99 "$1"/left.procs "$1"/ps.out "$1"/taskwd/* "$1"/logs/*; do
    [ -s "$f" ] || continue
    echo "---- ${f#$WORK/}" >&2
    tail -n 30 "$f" >&2
  done
}

# bed_run LABEL MASTER HOSTS FAIL-HOST INNER-ARGUMENT...: prepares the run
# directory $WORK/LABEL (the input files, out/ and taskwd/), runs
# master_test.sh INNER-ARGUMENT... in it on a fresh bed of HOSTS with the
# master pvmd on MASTER (FAIL-HOST, unless empty, cannot start tasks) and
# checks that the bed ran and left nothing behind.
bed_run() {
  local label=$1 dir=$WORK/$1 rc
  local -a opts=(--master "$2" --hosts "$3" --ep "$BIN" --wd "$dir/taskwd" --timeout 60 --logs "$dir/logs")
  if [ -n "$4" ]; then opts+=(--fail-host "$4"); fi
  shift 4
  mkdir -p "$dir/out" "$dir/taskwd"
  cp "$MH_DIR/seq_d.in" "$MH_DIR/seq_t.in" "$dir/"
  cd "$dir" || exit 1
  mh_bed run "${opts[@]}" -- "$MH_DIR/master_test.sh" "$@"
  rc=$?
  cd "$WORK" || exit 1
  [ "$rc" = 0 ] || mh_fail "$label: the bed ended with status $rc"
  if [ -s "$dir/id" ]; then mh_check_bed_gone "$(cat "$dir/id")"; fi
}

# disturbed_run LABEL ACTION DELAY-MS WAIT-S [OPTIONS]: one master run (with
# the master options OPTIONS, one word list) on a fresh bed of alpha, beta
# and gamma (master on beta), disturbed by ACTION (inner_disturbed); checks
# that the bed ran and left nothing behind.
disturbed_run() {
  local dir=$WORK/$1
  bed_run "$1" beta "alpha beta gamma" "" --inner-disturbed "$BIN" "$dir" "$2" "$3" "$4" "${5:-}"
  [ -s "$dir/left.procs" ] && mh_fail "$1: torvo processes left: $(cat "$dir/left.procs")"
}

# run LABEL MASTER HOSTS [FAIL-HOST]: one master run on a fresh bed.
run() {
  local dir=$WORK/$1 check_left=no
  [ -n "${4:-}" ] && check_left=yes
  bed_run "$1" "$2" "$3" "${4:-}" --inner "$BIN" "$dir" "$check_left" "$NPROC"
  if [ ! -s "$dir/master.rc" ]; then
    mh_fail "$1: the master did not run to its end"
  elif [ -z "${4:-}" ] && [ "$(cat "$dir/master.rc")" != 0 ]; then
    mh_fail "$1: the master ended with status $(cat "$dir/master.rc")"
  elif [ -n "${4:-}" ] && [ "$(cat "$dir/master.rc")" = 0 ]; then
    mh_fail "$1: the master reported success after a failed spawn"
  fi
}

# A successful run: trace, worker files and stop notices.
check_good_run() {
  local dir=$WORK/$1
  expected_fort1 "$2" "$3" >"$dir/fort.1.expected"
  mh_same_file "$dir/fort.1" "$dir/fort.1.expected" "$1: fort.1"
  check_worker_files "$dir" "$2" "$3"
  expected_stop_notices >"$dir/stop.expected"
  grep '^ Kill notice from proc =' "$dir/stdout" >"$dir/stop.got"
  mh_same_file "$dir/stop.got" "$dir/stop.expected" "$1: stop notices on standard output"
  grep -q '^ plistout(' "$dir/stdout" || mh_fail "$1: no result list on standard output"
}

case $CASE in
  placement-beta)
    run placement beta "alpha beta gamma"
    check_good_run placement beta "alpha beta gamma"
    ;;
  placement-alpha)
    run placement alpha "alpha beta gamma"
    check_good_run placement alpha "alpha beta gamma"
    ;;
  same-output)
    run three beta "alpha beta gamma"
    check_good_run three beta "alpha beta gamma"
    run one alpha "alpha"
    check_good_run one alpha "alpha"
    mh_same_file "$WORK/three/stdout" "$WORK/one/stdout" "standard output on three hosts against one host"
    ;;
  pool-failed-spawn)
    [ -x "$BIN/pool_c_master" ] && [ -x "$BIN/worktest_worker" ] || mh_skip "the pool's test programs are not built yet"
    dir=$WORK/pool
    bed_run pool beta "alpha beta gamma" gamma --inner-pool "$BIN" "$dir" \
      open:worktest_worker:6:1:-:- tasksgone
    printf 'open 4\ntasksgone 0\n' >"$dir/stdout.expected"
    grep -v '^message: ' "$dir/stdout" >"$dir/steps" 2>/dev/null
    mh_same_file "$dir/steps" "$dir/stdout.expected" "pool: the steps"
    grep -q '^message: could not start 2 of 6 worker tasks' "$dir/stdout" ||
      mh_fail "pool: the open's message: $(cat "$dir/stdout")"
    ;;
  pool-failed-replacement)
    [ -x "$BIN/pool_c_master" ] && [ -x "$BIN/worktest_worker" ] || mh_skip "the pool's test programs are not built yet"
    dir=$WORK/replaced
    bed_run replaced beta "alpha beta gamma" gamma --inner-pool "$BIN" "$dir" \
      open:worktest_worker:2:1:-:-:start=0:shift=2 kill eval:4:5:3:0 kill eval:4:5:3:0 close tasksgone
    printf 'open 0\nkill T\neval 1 0 m=3 results=ok\nkill T\neval 2 0 m=3 results=ok\nclose 0\ntasksgone 0\n' \
      >"$dir/stdout.expected"
    sed -E 's/^kill [0-9]+$/kill T/' "$dir/stdout" >"$dir/steps" 2>/dev/null
    mh_same_file "$dir/steps" "$dir/stdout.expected" "replaced: the steps"
    failed_on_gamma=$(grep -c '^ REPLACEMENT failed, member.* host gamma ' "$dir/fort.1" 2>/dev/null)
    [ "$failed_on_gamma" = 1 ] ||
      mh_fail "replaced: $failed_on_gamma failed replacements on gamma, not 1 (gamma not passed over after the first)"
    replaced_on=$(sed -En 's/^ REPLACED member .* on ([a-z]+)$/\1/p' "$dir/fort.1" 2>/dev/null | tr '\n' ' ')
    [ "$replaced_on" = "alpha alpha " ] ||
      mh_fail "replaced: replacements on ${replaced_on:-no host}, not twice on alpha"
    ;;
  failed-spawn)
    run failed beta "alpha beta gamma" gamma
    dir=$WORK/failed
    expected_fort1 beta "alpha beta gamma" fail >"$dir/fort.1.expected"
    mh_same_file "$dir/fort.1" "$dir/fort.1.expected" "failed: fort.1"
    if grep -Eq '^ (Kill notice from proc =|plistout\()' "$dir/stdout"; then
      mh_fail "failed: the master went on after the failed spawn"
    fi
    # Three of the five started: not a program that no host finds (status
    # 2), but a failure of the computation (status 1) that names the host.
    [ "$(cat "$dir/master.rc" 2>/dev/null)" = 1 ] ||
      mh_fail "failed: the master ended with status $(cat "$dir/master.rc" 2>/dev/null), not 1"
    grep -qxF "master: could not start 2 of 5 worker tasks of program torvo: no such file on the host's ep= path (-7) on gamma" "$dir/stderr" ||
      mh_fail "failed: no message naming the two tasks and gamma: $(cat "$dir/stderr")"
    grep -q 'found on no host' "$dir/stderr" &&
      mh_fail "failed: 'found on no host' said of a spawn that started three tasks"
    [ -s "$dir/left.procs" ] && mh_fail "failed: torvo processes left: $(cat "$dir/left.procs")"
    grep -q 'HOST' "$dir/ps.out" || mh_fail "failed: no task list from the console: $(cat "$dir/ps.out")"
    grep -q 'torvo' "$dir/ps.out" && mh_fail "failed: PVM still lists torvo tasks: $(cat "$dir/ps.out")"
    ;;
  host-delete)
    dir=$WORK/deleted
    disturbed_run deleted delete 4000 5 --no-respawn
    grep -q "gamma *deleted" "$dir/delete.out" 2>/dev/null ||
      mh_fail "deleted: console delete gamma: $(cat "$dir/delete.out" 2>/dev/null)"
    [ "$(cat "$dir/master.rc" 2>/dev/null)" = 0 ] ||
      mh_fail "deleted: the master ended with status $(cat "$dir/master.rc" 2>/dev/null)"
    # fort.1: the spawn trace, then one record per member lost with gamma.
    expected_fort1 beta "alpha beta gamma" >"$dir/fort.1.expected"
    printf ' LOST member %11d  task %11d  job %11d\n' \
      1 "$(task_of_member "$dir" 1)" 2 4 "$(task_of_member "$dir" 4)" 5 >>"$dir/fort.1.expected"
    mh_same_file "$dir/fort.1" "$dir/fort.1.expected" "deleted: fort.1"
    run one alpha "alpha"
    check_good_run one alpha "alpha"
    mh_same_file "$dir/stdout" "$WORK/one/stdout" "standard output with gamma deleted against one host"
    ;;
  direct-route)
    DIRECT_RUNS=10
    dir=$WORK/direct
    bed_run direct beta "alpha beta gamma" "" --inner-direct "$BIN" "$dir" "$DIRECT_RUNS"
    [ -s "$dir/failed.runs" ] && mh_fail "direct: runs that failed: $(cat "$dir/failed.runs")"
    [ -s "$dir/left.runs" ] && mh_fail "direct: workers left after runs: $(cat "$dir/left.runs")"
    for ((i = 1; i <= DIRECT_RUNS; i++)); do
      mh_same_file "$dir/stdout.$i" "$dir/stdout.0" "direct: standard output of run $i"
    done
    ended=$(grep -l 'parent task ended' "$dir"/out*/torvo_std* 2>/dev/null | wc -l)
    [ "$ended" = 0 ] || mh_fail "direct: $ended workers ended with 'parent task ended'"
    done_files=$(grep -l 'jobs done=' "$dir"/out*/torvo_std* 2>/dev/null | wc -l)
    [ "$done_files" = $((NPROC * (DIRECT_RUNS + 1))) ] ||
      mh_fail "direct: $done_files workers wrote 'jobs done=', of $((NPROC * (DIRECT_RUNS + 1)))"
    ;;
  workers-12)
    NPROC=12
    run workers12 beta "alpha beta gamma"
    check_good_run workers12 beta "alpha beta gamma"
    ;;
  workers-33)
    NPROC=33
    eight="alpha beta gamma delta epsilon zeta eta theta"
    run workers33 beta "$eight"
    check_good_run workers33 beta "$eight"
    run one alpha "alpha"
    check_good_run one alpha "alpha"
    mh_same_file "$WORK/workers33/stdout" "$WORK/one/stdout" "standard output on eight hosts against one host"
    ;;
  host-delete-respawn)
    dir=$WORK/respawned
    disturbed_run respawned delete 4000 5
    grep -q "gamma *deleted" "$dir/delete.out" 2>/dev/null ||
      mh_fail "respawned: console delete gamma: $(cat "$dir/delete.out" 2>/dev/null)"
    [ "$(cat "$dir/master.rc" 2>/dev/null)" = 0 ] ||
      mh_fail "respawned: the master ended with status $(cat "$dir/master.rc" 2>/dev/null)"
    # fort.1: the spawn trace, then for each member lost with gamma its
    # record and the record of the task that took its place.
    expected_fort1 beta "alpha beta gamma" >"$dir/fort.1.expected"
    sed -n "$(($(wc -l <"$dir/fort.1.expected") + 1)),\$p" "$dir/fort.1" >"$dir/fort.1.tail"
    head -n "$(wc -l <"$dir/fort.1.expected")" "$dir/fort.1" >"$dir/fort.1.head"
    mh_same_file "$dir/fort.1.head" "$dir/fort.1.expected" "respawned: fort.1 spawn trace"
    for member in 1 4; do
      grep -Eq "^ LOST member +$member  task +[0-9]+  job" "$dir/fort.1.tail" ||
        mh_fail "respawned: no LOST record for member $member"
      grep -Eq "^ REPLACED member +$member  task +[0-9]+  by +[0-9]+  on (alpha|beta)\$" \
        "$dir/fort.1.tail" || mh_fail "respawned: member $member not replaced on alpha or beta"
    done
    # The replacements go on with the placement rotation (beta, gamma,
    # alpha, beta, gamma for the five workers): the first to alpha, the next
    # to beta, whichever member each replaces.
    replaced_on=$(sed -En 's/^ REPLACED member .* on ([a-z]+)$/\1/p' "$dir/fort.1.tail" | tr '\n' ' ')
    [ "$replaced_on" = "alpha beta " ] ||
      mh_fail "respawned: replacements on ${replaced_on:-no host}, not on alpha, then beta"
    [ "$(wc -l <"$dir/fort.1.tail")" = 4 ] ||
      mh_fail "respawned: fort.1 has more than the two losses and replacements"
    # Five workers took the stop notice, none of them on gamma.
    live=0
    for f in "$dir"/out/torvo_std*; do
      grep -q '^ jobs done=' "$f" || continue
      live=$((live + 1))
      grep -q '^ This computer =gamma' "$f" && mh_fail "respawned: ${f##*/} on gamma took the stop notice"
    done
    [ "$live" = "$NPROC" ] || mh_fail "respawned: $live workers took the stop notice, not $NPROC"
    run one alpha "alpha"
    check_good_run one alpha "alpha"
    mh_same_file "$dir/stdout" "$WORK/one/stdout" "standard output with gamma deleted against one host"
    ;;
  host-cut | pvmd-killed)
    dir=$WORK/vanished
    action=cut
    [ "$CASE" = pvmd-killed ] && action=killpvmd
    start=$(date +%s)
    disturbed_run vanished "$action" 4000 5 "--job-timeout 10 --no-respawn"
    took=$(($(date +%s) - start))
    [ "$(cat "$dir/master.rc" 2>/dev/null)" = 0 ] ||
      mh_fail "vanished: the master ended with status $(cat "$dir/master.rc" 2>/dev/null)"
    [ "$took" -lt 90 ] || mh_fail "vanished: the run and its bed took $took s"
    for member in 1 4; do
      grep -Eq "^ TIMEOUT member +$member  task +[0-9]+  job +$((member + 1))\$" "$dir/fort.1" ||
        mh_fail "vanished: no TIMEOUT record for member $member"
    done
    grep -q '^ LOST member' "$dir/fort.1" && mh_fail "vanished: a LOST record, PVM noticed the host"
    run one alpha "alpha"
    check_good_run one alpha "alpha"
    mh_same_file "$dir/stdout" "$WORK/one/stdout" "standard output with gamma gone against one host"
    ;;
  master-killed)
    dir=$WORK/killed
    disturbed_run killed kill 3000 10
    [ "$(cat "$dir/master.rc" 2>/dev/null)" = 137 ] ||
      mh_fail "killed: the master was not killed: status $(cat "$dir/master.rc" 2>/dev/null)"
    check_worker_files "$dir" beta "alpha beta gamma"
    for f in "$dir"/out/torvo_std*; do
      grep -q '^ ERROR x_rdat_p: parent task ended' "$f" ||
        mh_fail "killed: ${f##*/} does not say that its parent ended"
    done
    ;;
  *)
    echo "master_test.sh: unknown case $CASE" >&2
    exit 2
    ;;
esac

if [ "$MH_FAILED" != 0 ]; then
  for d in "$WORK"/*/; do show_run "${d%/}"; done
  exit 1
fi
echo "multihost $CASE: all checks passed"
