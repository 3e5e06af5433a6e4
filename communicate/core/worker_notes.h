// Internal: a worker's last words to its master (worker_notes.cpp).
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
// worker_note_status for a member lost before its first result, and
// worker_words_status for one that could not send a note: a worker that
// cannot load the library says why on its standard error alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "communicate/status.h"
#include "communicate/types.h"

namespace communicate {

inline constexpr std::int32_t kMostNoteBytes = 400;

// What a worker's note says went wrong.
enum class WorkerNote : std::int32_t {
  text_only = 0,          // a note of an older worker: the text alone
  variable_not_set = 1,   // the variable is not in the worker's environment
  directory_unusable = 2  // the directory it names cannot be made or written
};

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

// Master side: the last lines that task `tid`, a task of this host, wrote
// on its standard output and error, as the daemon logged them
// ($PVM_TMP/pvml.<uid>; a private virtual machine deletes the file at its
// halt), when they show that it could not load what it needs (Python's
// ImportError, the dynamic loader's missing library): a worker_environment
// status that quotes them and says what to do; nullopt otherwise.
std::optional<Status> worker_words_status(TaskId tid);

}  // namespace communicate
