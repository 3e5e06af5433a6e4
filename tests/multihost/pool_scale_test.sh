#!/bin/bash
# pool_scale_test.sh BIN_DIR - a pool at cluster scale on the multi-host test
# bed: sixteen hosts (alpha .. pi), the program on beta, a pool of 1024
# workers of worktest_worker (BIN_DIR/pool_c_master, BIN_DIR/worktest_worker)
# evaluating 10000 individuals of 5 values with 3 results each, then closed.
# Checked:
#   - the steps' lines: the open, 1024 members, the evaluation with every
#     individual's results its own (value 1 its id, value 3 its id * 1000 +
#     3: pool_c_master's "results=ok"), the close, all with status 0;
#   - 1024 task output files, 64 on each host: the host part of each task id
#     (tid >> 18 & 0xfff, the host's place in the hostfile) and the host
#     name the worker itself saw ("This computer =") name the same host;
#   - every job 1001 .. 11000 was computed exactly once over all workers;
#   - each member knows its index in its block of 33 ("me="): members 0 ..
#     1022 are 31 blocks of 33, member 1023 is the first of the last block,
#     so index 0 is taken 32 times and 1 .. 32 31 times each;
#   - fort.1 names no ignored or lost message;
#   - nothing is left: no worker once the program has ended, and after the
#     bed no namespace, directory or process of it, and no file of the run.
# The program's time is bounded only by wide safety nets (the bed's command
# time, the test's TIMEOUT). The whole test took 41-43 s on a 2-core machine
# otherwise quiet or beside two busy processes, 74-133 s while other test
# suites ran on it (load average 12-26).
# Status 77 (skip) without root or the programs, a failure under CI=true.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/mh_lib.sh"

HOSTS="alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi"
MASTER_HOST=beta
WORKERS=1024
INDIVIDUALS=10000
CMD_TIMEOUT=1500 # seconds: a safety net for a run of about a minute
GONE_WAIT=600    # seconds for 1024 workers to end after the close (a net too)

# Inside the bed, on the master's host, in run directory $2: the pool
# program, then a bounded wait until no worker is left on any host.
inner() {
  local bin=$1 dir=$2 left
  cd "$dir" || exit 1
  echo "$MH_ID" >id
  env WORKTEST_OUT="$dir/out" PVM_EXPORT=WORKTEST_OUT "$bin/pool_c_master" \
    "open:worktest_worker:$WORKERS:1:-:-" workers "eval:$INDIVIDUALS:5:3:0" close \
    >stdout 2>stderr
  echo $? >master.rc
  left=$(mh_wait_gone worktest_worker "$GONE_WAIT") || echo "$left" >left.procs
  exit 0
}

if [ "${1:-}" = --inner ]; then
  inner "$2" "$3"
fi

BIN=$(cd "${1:?usage: pool_scale_test.sh BIN_DIR}" 2>/dev/null && pwd) || mh_skip "no directory $1"
for prog in pool_c_master worktest_worker; do
  [ -x "$BIN/$prog" ] || mh_skip "$BIN/$prog is not built yet"
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mh_pool_scale.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
dir=$WORK/run
mkdir -p "$dir/out" "$dir/taskwd"
cd "$dir" || exit 1
mh_bed run --master "$MASTER_HOST" --hosts "$HOSTS" --ep "$BIN" --wd "$dir/taskwd" \
  --timeout "$CMD_TIMEOUT" --logs "$dir/logs" -- "$MH_DIR/pool_scale_test.sh" --inner "$BIN" "$dir"
rc=$?
cd "$WORK" || exit 1
[ "$rc" = 0 ] || mh_fail "the bed ended with status $rc"
[ -s "$dir/id" ] && mh_check_bed_gone "$(cat "$dir/id")"

# The steps.
printf 'open 0\nworkers %d\neval 1 0 m=3 results=ok\nclose 0\n' "$WORKERS" >"$dir/steps.expected"
mh_same_file "$dir/stdout" "$dir/steps.expected" "the program's steps"
[ "$(cat "$dir/master.rc" 2>/dev/null)" = 0 ] ||
  mh_fail "the program ended with status $(cat "$dir/master.rc" 2>/dev/null)"
[ -s "$dir/left.procs" ] && mh_fail "workers left after the close: $(head -c 300 "$dir/left.procs")"

# Where the workers ran, and what each saw.
read -r -a host_list <<<"$HOSTS"
declare -A on_host=()
files=0
for f in "$dir"/out/worktest_worker_std*; do
  [ -e "$f" ] || continue
  files=$((files + 1))
  tid=${f##*/worktest_worker_std}
  if ! [[ $tid =~ ^[0-9]+$ ]]; then
    mh_fail "task output file ${f##*/}: no task id in its name"
    continue
  fi
  host=${host_list[((tid >> 18) & 0xfff) - 1]:-?}
  on_host[$host]=$((${on_host[$host]:-0} + 1))
  line=$(grep '^ This computer =' "$f")
  [ "$line" = "$(printf ' This computer =%-30s' "$host")" ] ||
    mh_fail "${f##*/}: task of host $host says '$line'"
done
[ "$files" = "$WORKERS" ] || mh_fail "$files task output files, not $WORKERS"
for h in "${host_list[@]}"; do
  [ "${on_host[$h]:-0}" = $((WORKERS / ${#host_list[@]})) ] ||
    mh_fail "${on_host[$h]:-0} workers on $h, not $((WORKERS / ${#host_list[@]}))"
done

# Every job exactly once.
cat "$dir"/out/worktest_worker_std* 2>/dev/null | sed -n 's/^ job= *\([0-9]*\) .*/\1/p' | sort -n \
  >"$dir/jobs.got"
seq 1001 $((1000 + INDIVIDUALS)) >"$dir/jobs.expected"
mh_same_file "$dir/jobs.got" "$dir/jobs.expected" "the jobs the workers computed"

# Member indices within the blocks of 33.
cat "$dir"/out/worktest_worker_std* 2>/dev/null | sed -n 's/^ me= *\([0-9]*\)$/\1/p' | sort -n |
  uniq -c | awk '{ print $2, $1 }' >"$dir/indices.got"
for ((i = 0; i < 33; i++)); do
  echo "$i $(((WORKERS - 1 - i) / 33 + 1))"
done >"$dir/indices.expected"
mh_same_file "$dir/indices.got" "$dir/indices.expected" "member indices (index, tasks)"

grep -E 'IGNORED|LOST' "$dir/fort.1" >"$dir/fort.1.trouble" 2>/dev/null
[ -s "$dir/fort.1.trouble" ] && mh_fail "fort.1: $(head -n 5 "$dir/fort.1.trouble")"

if [ "$MH_FAILED" != 0 ]; then
  for f in "$dir"/stderr "$dir"/logs/pvml.alpha "$dir"/logs/pvml.beta; do
    [ -s "$f" ] || continue
    echo "---- ${f#$WORK/}" >&2
    tail -n 30 "$f" >&2
  done
  exit 1
fi
echo "$WORKERS workers on ${#host_list[@]} hosts, $INDIVIDUALS individuals: exact; nothing left"
exit 0
