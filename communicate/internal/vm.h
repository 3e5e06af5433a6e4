// Internal to the communicate library: the private virtual machine's state
// for the guard (vm_private.cpp), the working directory its paths start
// from and the files it reads (vm.cpp), and a worker's last words to its
// master (vm_notes.cpp).
//
// A worker that stops because it cannot work where it was started (its
// output directory's variable is not in its environment) tells its parent
// why in a note, tag COMM_NOTE_TAG: int32 n (1 .. kMostNoteBytes), then n
// bytes of text. A master that stops after losing workers takes the notes
// that have arrived from tasks it watched and says each text once on
// standard error, as its last message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "communicate/status.h"
#include "communicate/types.h"

namespace communicate {

inline constexpr std::int32_t kMostNoteBytes = 400;

// True while this process runs a private virtual machine (start_private_vm).
bool private_vm_running();

// The text of the file `path`, empty when it cannot be read.
std::string read_text(const std::string& path);

// The working directory; empty, with errno set, when it cannot be had.
std::string working_directory();

// Worker side: sends `text` (at most kMostNoteBytes) to the parent task,
// when there is one, and waits until it has left this task.
void tell_parent(std::string_view text);

// Master side: says on standard error, once per distinct text, the notes of
// watched tasks that have arrived.
void say_worker_notes();

// Master side: when worker task `tid`, lost before its first result, has
// said in a note that it cannot work where it runs (its environment), the
// status that stops its pool (worker_environment, naming what is missing
// and what to do); none otherwise.
std::optional<Status> worker_note_status(TaskId tid);

}  // namespace communicate
