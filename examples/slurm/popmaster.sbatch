#!/bin/bash
# The master over the nodes of a Slurm allocation:
#     sbatch examples/slurm/popmaster.sbatch [RUN_DIR]
# RUN_DIR (default: the directory sbatch was called in) holds seq_d.in and
# seq_t.in; the master's standard output goes to RUN_DIR/master.out, its
# messages to the job's output file, fort.1 into RUN_DIR, the workers' task
# output files into $TORVO_OUT (default RUN_DIR/torvo-out).
#
# master --vm starts a private PVM virtual machine on the allocation's
# nodes (SLURM_JOB_NODELIST): its own daemon on this node, the others'
# through srun --overlap by pvm-srun, installed beside master. No rsh or
# ssh, no pvmd started beforehand. The machine is halted at the end of the
# run, after an error, and when the job is cancelled or runs out of time
# (scancel sends SIGTERM to every step of the job): no daemon, no worker and
# no file of it is left on any node.
#
# Every node needs PVM (Debian packages pvm, libpvm3) and the programs at
# the same path (the installed package, or a shared file system). Root is
# refused by PVM unless PVM_ALLOW_ROOT=1 is set (test clusters only).
#SBATCH --job-name=popmaster
#SBATCH --nodes=3
#SBATCH --ntasks-per-node=1
#SBATCH --time=01:00:00
#SBATCH --output=popmaster-%j.log
set -u
run=${1:-${SLURM_SUBMIT_DIR:-$PWD}}
export TORVO_OUT=${TORVO_OUT:-$run/torvo-out}
# Three workers per node, at most 33 (the most one group holds), unless
# WORKERS says how many.
workers=${WORKERS:-$((3 * ${SLURM_JOB_NUM_NODES:-1}))}
[ "$workers" -le 33 ] || workers=33
# master from the installed package; give its path when it is elsewhere.
master=${MASTER:-master}
# exec: the job's signals reach the master itself, which then halts its
# virtual machine. Other variables the workers need: --export VAR.
exec "$master" -C "$run" --vm -n "$workers" --summary >"$run/master.out"
