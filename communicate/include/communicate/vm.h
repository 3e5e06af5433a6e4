// The virtual machine a master runs on: is one ready for this process, or
// should the master start a private one of its own for the run. The pool's
// open and the shipped master both come through prepare_vm.
//
// Every function here returns a Status instead of printing or exiting: ok,
// or the code and one sentence that says what is wrong and what to do
// about it (without a program name in front and without a line end). The
// caller prints it, or hands it on; the master refuses the run with exit
// status 2 before it prints anything.
//
// The checks come before the first call into libpvm3 that could print:
// libpvm3, as root without PVM_ALLOW_ROOT, prints some twenty lines on
// standard output and exits, and with no daemon prints its own lines on
// standard error. Its own error printing is off (PvmAutoErr 0) in every
// process of the library from the start, so that every failure is said
// once, by the library. The descriptors libpvm3 holds once this process is
// enrolled (by the start of a private virtual machine, or by its first
// call that needs a running daemon) are closed in child processes
// (close-on-exec, and in a child of a plain fork), so that a child that
// outlives this process does not keep it in the virtual machine and its
// workers running.
//
// A private virtual machine (start_private_vm) has a PVM_TMP of its own
// (a new directory of mode 0700), a hostfile there, and its master pvmd as
// a child of this process. Its hosts are those of a hostfile, else the
// nodes of the Slurm allocation the process runs in (SLURM_JOB_NODELIST, the
// other nodes' daemons started through srun by the starter pvm-srun that
// takes PVM_RSH's place), else this host alone. It is halted, its daemons
// and tasks ended and its directory removed, when its last user releases
// it (release_vm), when the process exits (exit, a return from main, a stop
// after an error), when a termination signal ends the process at one of the
// library's safe points, or by halt_private_vm(); and when the process is
// killed outright, by the keeper process under which its master pvmd runs.
// SIGTERM, SIGINT and SIGHUP during its start end the process by that
// signal at once, with nothing left behind, whether or not the process is a
// guarded master.
//
// A process has one connection to PVM, so its pools share one virtual
// machine: prepare_vm for a second user asking for the same one (the
// running daemon, or a private one of the same hosts) shares it; asking for
// another while the first has users is refused as busy.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "communicate/status.h"

namespace communicate {

// Who asks, for the words of the messages: a pool names its settings
// (program, vm, hostfile, exports), the master its options (-w, --vm,
// --hostfile, --export).
enum class VmCaller { pool, master };

// What a run asks of its virtual machine.
struct VmRequest {
  bool private_vm = false;              // start a private virtual machine for the run
  std::optional<std::string> hostfile;  // its hosts (PVM hostfile syntax); implies private_vm
  std::vector<std::string> exports;     // variables handed to the workers (PVM_EXPORT)
  VmCaller caller = VmCaller::pool;
};

// Environment variables the library's workers read: they go to the workers
// whenever the master has them set.
inline constexpr const char* kWorkerVariables[] = {"TORVO_OUT", "TORVO_DELAY_MS"};

// The directory, in the working directory, that a pool or a private
// virtual machine gives the workers as TORVO_OUT when it is not set.
inline constexpr const char* kDefaultOutputDirectory = "torvo-out";

// Everything a master checks and sets up before it starts a worker: root
// and PVM_ALLOW_ROOT, the worker program (a relative path made absolute
// from the working directory), the exports, TORVO_OUT (for a pool, and for
// a private virtual machine, a directory kDefaultOutputDirectory in the
// working directory when it is not set: created, and said once on standard
// error), then either a running daemon for this user found or a private
// virtual machine brought up (this process enrolled in it). `program` is the
// worker program as given, and is replaced by the name to spawn. Statuses:
// root_not_allowed, no_daemon, bad_settings (a program path or an export),
// worker_environment (TORVO_OUT's default cannot be made), vm_failed, busy.
// Each call that returns ok is one user of the virtual machine, until
// release_vm.
Status prepare_vm(const VmRequest& request, std::string& program);

// One user of the virtual machine less (a pool that closes). When the last
// one goes, a private virtual machine is halted, after its other tasks have
// had up to 5 s to end with their stop notice.
void release_vm();

// The relative names of a run, taken from the working directory: the
// worker program when it is a relative path (resolve_program) and the
// hostfile. For a master that changes its directory before prepare_vm.
Status resolve_paths(VmRequest& request, std::string& program);

// Root without PVM_ALLOW_ROOT, in which case libpvm3 refuses to run.
Status check_root();

// Whether a pvmd answers for this user and PVM_TMP (/tmp by default): its
// address file pvmd.<uid> exists and its socket takes a connection. Calls
// nothing of libpvm3.
Status check_daemon(VmCaller caller = VmCaller::pool);

// A worker program given as a relative path (it holds a "/") made absolute
// from the working directory, where it must be an executable file; a bare
// name is left for PVM to look up on the hosts' ep= path.
Status resolve_program(std::string& program);

// Adds `names`, and those of kWorkerVariables that are set, to PVM_EXPORT
// in this process's environment, so that pvm_spawn hands them to the tasks.
// Each of `names` must be a variable name that is set.
Status export_to_workers(std::span<const std::string> names, VmCaller caller = VmCaller::pool);

// Starts the private virtual machine for `request` (see above) with ep= of
// the directory of this program, of the installed programs (or, in the
// build tree, its bin directory) and of the worker program when it is a
// path, and wd= the working directory, unless the hostfile says otherwise.
// Sets PVM_TMP in this process's environment; waits until every host has
// joined (at most 60 s), or one is known not to join. Does nothing when one
// runs already.
Status start_private_vm(const VmRequest& request, const std::string& program);

// Halts the private virtual machine, if one was started and is still up:
// every task and daemon ends now and its PVM_TMP is removed. Safe to call
// twice. (At exit the halt first gives the workers up to 5 s to end with
// their stop notice.)
void halt_private_vm();

// Turns libpvm3's own error messages off in this process (PvmAutoErr 0).
void quiet_pvm_errors();

}  // namespace communicate
