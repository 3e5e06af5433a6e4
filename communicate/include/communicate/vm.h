// The virtual machine a master runs on: is one ready for this process, or
// should the master start a private one of its own for the run.
//
// Every function here returns a VmCheck instead of printing or exiting: a
// status, and for every status but ready one line of text that says what is
// wrong and what to do about it (without a program name in front and without
// a line end). The caller prints it and chooses the exit status; the master
// refuses the run with status 2 before it prints anything.
//
// The checks come before the first call into libpvm3, which as root without
// PVM_ALLOW_ROOT prints some twenty lines on standard output and exits, and
// with no daemon prints its own lines on standard error. Once they pass,
// libpvm3's own error printing is turned off (PvmAutoErr 0) so that every
// failure is said once, by the library.
//
// A private virtual machine (start_private_vm) has a PVM_TMP of its own
// (a new directory of mode 0700), a hostfile there, and its master pvmd as
// a child of this process. Its hosts are those of a hostfile, else the
// nodes of the Slurm allocation the process runs in (SLURM_JOB_NODELIST, the
// other nodes' daemons started through srun by the starter pvm-srun that
// takes PVM_RSH's place), else this host alone. It is halted, its daemons
// and tasks ended and its directory removed, when the process exits (exit,
// a return from main, a stop after an error), when a termination signal
// ends a guarded master (guard_master), or by halt_private_vm(); and when
// the process is killed outright, by the keeper process under which its
// master pvmd runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace communicate {

enum class VmStatus {
  ready,             // nothing stands in the way
  root_not_allowed,  // running as root without PVM_ALLOW_ROOT
  no_daemon,         // no daemon answers for this user and PVM_TMP
  bad_program,       // the worker program cannot be taken as given
  bad_export,        // a variable to export is not set or is no variable name
  bad_hostfile,      // the hostfile cannot be read or names no host
  start_failed,      // the private virtual machine did not come up
};

struct VmCheck {
  VmStatus status = VmStatus::ready;
  std::string text;  // one line; empty when ready
  bool ready() const { return status == VmStatus::ready; }
};

// What a run asks of its virtual machine.
struct VmRequest {
  bool private_vm = false;              // start a private virtual machine for the run
  std::optional<std::string> hostfile;  // its hosts (PVM hostfile syntax); implies private_vm
  std::vector<std::string> exports;     // variables handed to the workers (PVM_EXPORT)
};

// Environment variables the library's workers read: they go to the workers
// whenever the master has them set.
inline constexpr const char* kWorkerVariables[] = {"TORVO_OUT", "TORVO_DELAY_MS"};

// Everything a master checks and sets up before it prints anything: root
// and PVM_ALLOW_ROOT, the worker program (a relative path made absolute
// from the working directory), the exports, then either a running daemon
// for this user or a private virtual machine brought up. `program` is the
// worker program as given, and is replaced by the name to spawn. Ends with
// libpvm3's error printing turned off.
VmCheck prepare_vm(const VmRequest& request, std::string& program);

// The relative names of a run, taken from the working directory: the
// worker program when it is a relative path (resolve_program) and the
// hostfile. For a master that changes its directory before prepare_vm.
VmCheck resolve_paths(VmRequest& request, std::string& program);

// Root without PVM_ALLOW_ROOT, in which case libpvm3 refuses to run.
VmCheck check_root();

// Whether a pvmd answers for this user and PVM_TMP (/tmp by default): its
// address file pvmd.<uid> exists and its socket takes a connection. Calls
// nothing of libpvm3.
VmCheck check_daemon();

// A worker program given as a relative path (it holds a "/") made absolute
// from the working directory, where it must be an executable file; a bare
// name is left for PVM to look up on the hosts' ep= path.
VmCheck resolve_program(std::string& program);

// Adds `names`, and those of kWorkerVariables that are set, to PVM_EXPORT
// in this process's environment, so that pvm_spawn hands them to the tasks.
// Each of `names` must be a variable name that is set.
VmCheck export_to_workers(std::span<const std::string> names);

// Starts the private virtual machine for `request` (see above) with ep= of
// the directory of this program and of the worker program when it is a
// path, and wd= the working directory, unless the hostfile says otherwise.
// Sets PVM_TMP in this process's environment; waits until every host has
// joined (at most 60 s).
VmCheck start_private_vm(const VmRequest& request, const std::string& program);

// Halts the private virtual machine, if one was started and is still up:
// every task and daemon ends now and its PVM_TMP is removed. Safe to call
// twice. (At exit the halt first gives the workers up to 5 s to end with
// their stop notice.)
void halt_private_vm();

// Turns libpvm3's own error messages off in this process (PvmAutoErr 0).
void quiet_pvm_errors();

}  // namespace communicate
