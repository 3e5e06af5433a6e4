// Internal to the communicate library: the private virtual machine's state
// for the guard (vm_private.cpp), the working directory its paths start
// from, the files it reads and the words of its messages (vm.cpp), the
// descriptors of libpvm3 kept from child processes (pvm_descriptors.cpp),
// and a worker's last words to its master (vm_notes.cpp).
//
// A worker that stops because it cannot work where it was started (its
// output directory's variable is not in its environment, or that directory
// cannot be made or written) tells its parent why in a note, tag
// COMM_NOTE_TAG: int32 n (1 .. kMostNoteBytes), then n bytes of text, the
// sentence for people; then int32 kind (WorkerNote), int32 v (1 ..
// kMostNoteBytes) and v bytes, the name of the variable. A master of an
// older library reads the text alone. A master that stops after losing
// workers takes the notes that have arrived from tasks it watched and says
// each text once on standard error, as its last message; a pool asks
// worker_note_status for a member lost before its first result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "communicate/status.h"
#include "communicate/types.h"
#include "communicate/vm.h"

namespace communicate {

inline constexpr std::int32_t kMostNoteBytes = 400;

// What a worker's note says went wrong.
enum class WorkerNote : std::int32_t {
  text_only = 0,          // a note of an older worker: the text alone
  variable_not_set = 1,   // the variable is not in the worker's environment
  directory_unusable = 2  // the directory it names cannot be made or written
};

// True while this process runs a private virtual machine (start_private_vm).
bool private_vm_running();

// True once this process has reached for a private virtual machine. libpvm3
// keeps the PVM_TMP of its first enrolment for the life of the process:
// a process reaches private virtual machines only (one at a time, each in
// the directory of the first), or only the daemon running for its user.
bool private_vm_started_before();

// Halts the private virtual machine at the close of its last user: its
// other tasks (the workers, told to stop) get up to 5 s to end first, and
// libpvm3 forgets the connection, so that a later start enrols anew.
void release_private_vm();

// The text of the file `path`, empty when it cannot be read.
std::string read_text(const std::string& path);

// The working directory; empty, with errno set, when it cannot be had.
std::string working_directory();

// A setting of the virtual machine as a caller names it in its messages.
enum class VmSetting { vm, hostfile, exports };

// "--hostfile FILE" (the master), "the setting hostfile (FILE)" (a pool);
// without `value`, the name alone ("--vm", "the private virtual machine").
std::string setting_words(VmCaller caller, VmSetting setting, std::string_view value = {});

// Makes the descriptors libpvm3 holds now (the daemon's socket, direct
// routes to other tasks) close-on-exec, and closes them in the child of a
// fork, so that no child process keeps this task in the virtual machine.
// Cheap when nothing changed; to be called after enrolment and after a
// message has come (libpvm3 opens a direct route as another task asks).
void protect_pvm_descriptors();

// Forgets the descriptors of a connection that has ended (pvm_exit, a
// halted virtual machine).
void forget_pvm_descriptors();

// Worker side: sends the note of `kind` about `variable` with the sentence
// `text` (at most kMostNoteBytes) to the parent task, when there is one,
// and waits until it has left this task.
void tell_parent(WorkerNote kind, std::string_view variable, std::string_view text);

// Master side: says on standard error, once per distinct text, the notes of
// watched tasks that have arrived.
void say_worker_notes();

// Master side: the notes that task `tid` has sent (taken from the receive
// queue), as a worker_environment status that names the variable and says
// what to do; nullopt when the task sent none.
std::optional<Status> worker_note_status(TaskId tid);

}  // namespace communicate
