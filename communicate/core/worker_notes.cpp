// A worker's last words to its master (vm/private_vm.h).
#include <pvm3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "communicate/communicate.h"
#include "communicate/vm.h"
#include "core/guard.h"
#include "core/receive.h"
#include "core/state.h"
#include "core/tasks.h"
#include "core/worker_notes.h"

namespace communicate {
namespace {

constexpr int kMostNotes = 100;  // notes taken at one stop

// One note as it came.
struct Note {
  TaskId sender = 0;
  std::string text;
  WorkerNote kind = WorkerNote::text_only;
  std::string variable;
};

// Only printable text goes to the terminal.
std::string printable(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c < ' ' || c > '~'; }, '?');
  return text;
}

// Unpacks an int32 count (1 .. kMostNoteBytes) and that many bytes.
bool unpack_text(std::string& text) {
  std::int32_t n = 0;
  if (pvm_upkint(&n, 1, 1) < 0 || n < 1 || n > kMostNoteBytes) return false;
  text.assign(static_cast<std::size_t>(n), '\0');
  return pvm_upkbyte(text.data(), n, 1) >= 0;
}

// The note in the active receive buffer `bufid`.
Note unpack_note(int bufid) {
  Note note;
  int bytes = 0;
  int tag = 0;
  if (pvm_bufinfo(bufid, &bytes, &tag, &note.sender) < 0 || !unpack_text(note.text)) {
    note.text.clear();
    return note;
  }
  note.text = printable(note.text);
  // A worker of an older library sends the text alone.
  std::int32_t kind = 0;
  std::string variable;
  if (pvm_upkint(&kind, 1, 1) >= 0 && unpack_text(variable) &&
      (kind == static_cast<std::int32_t>(WorkerNote::variable_not_set) ||
       kind == static_cast<std::int32_t>(WorkerNote::directory_unusable))) {
    note.kind = static_cast<WorkerNote>(kind);
    note.variable = printable(variable);
  }
  return note;
}

// Takes the next note of `from` (-1: any task) from the receive queue;
// the active receive buffer of the caller stays as it was.
std::optional<Note> take_note(TaskId from) {
  const int callers = pvm_setrbuf(0);
  const int bufid = pvm_nrecv(from, COMM_NOTE_TAG);
  std::optional<Note> note;
  if (bufid > 0) note = unpack_note(bufid);
  pvm_setrbuf(callers > 0 ? callers : 0);
  if (bufid > 0) pvm_freebuf(bufid);
  return note;
}

// Whether `name` is one of the variables a master hands to its workers
// whenever it has them set.
bool always_exported(std::string_view name) {
  return std::any_of(std::begin(kWorkerVariables), std::end(kWorkerVariables),
                     [&](const char* v) { return name == v; });
}

// What a pool says of a note: which variable, and what to do.
std::string pool_words(const Note& note) {
  const std::string task =
      "worker task " + std::to_string(note.sender) + " ended before its first job: ";
  switch (note.kind) {
    case WorkerNote::variable_not_set:
      return task + note.variable +
             " is not set in its environment (a task gets its pvmd's environment, not its "
             "master's): set " +
             note.variable + " for this program" +
             (always_exported(note.variable)
                  ? ", whose pool hands it to the workers"
                  : " and name it in the pool's setting exports, which hands it to the workers");
    case WorkerNote::directory_unusable:
      return task + note.text + ": set " + note.variable +
             " for this program to a directory the workers can write";
    case WorkerNote::text_only:
      break;
  }
  return task + note.text;
}

// A task's last words: how much of the daemon's log is read (its end),
// how many of the task's lines are quoted, and how long the log is watched
// for the rest of lines it has begun (a traceback's last line).
constexpr std::streamoff kLogTail = 64 * 1024;
constexpr std::size_t kLastLines = 3;
constexpr auto kLogWait = std::chrono::milliseconds(500);
constexpr auto kLogPoll = std::chrono::milliseconds(20);

// The lines that the daemon logged for task `tid` in the end of its log
// `path` ("[t80040000] 12/14 00:43:49 [t40002] text": the text).
std::vector<std::string> logged_lines(const std::string& path, TaskId tid) {
  std::vector<std::string> lines;
  std::ifstream log(path, std::ios::binary);
  if (!log) return lines;
  log.seekg(0, std::ios::end);
  const std::streamoff size = log.tellg();
  if (size < 0) return lines;
  log.seekg(std::max<std::streamoff>(0, size - kLogTail));
  std::array<char, 24> tag{};
  std::snprintf(tag.data(), tag.size(), "[t%x] ", static_cast<unsigned>(tid));
  const std::string_view wanted(tag.data());
  std::string line;
  while (std::getline(log, line)) {
    const std::size_t at = line.find(wanted);
    if (at == std::string::npos) continue;
    std::string text = printable(line.substr(at + wanted.size()));
    text.erase(text.find_last_not_of(' ') + 1);
    if (!text.empty()) lines.push_back(std::move(text));
  }
  return lines;
}

// Whether a line says that the program could not load what it needs.
bool cannot_load(std::string_view line) {
  constexpr std::array<std::string_view, 3> kSigns = {
      "ModuleNotFoundError: ", "ImportError: ", "error while loading shared libraries"};
  return std::any_of(kSigns.begin(), kSigns.end(),
                     [&](std::string_view sign) { return line.find(sign) != line.npos; });
}

}  // namespace

void tell_parent(WorkerNote kind, std::string_view variable, std::string_view text) {
  const TaskId parent = state().mptid;
  if (parent <= 0) return;
  std::string bytes(text.substr(0, kMostNoteBytes));
  std::string name(variable.substr(0, kMostNoteBytes));
  auto n = static_cast<std::int32_t>(bytes.size());
  auto v = static_cast<std::int32_t>(name.size());
  auto k = static_cast<std::int32_t>(kind);
  if (n == 0 || v == 0) return;
  if (pvm_initsend(PvmDataDefault) < 0 || pvm_pkint(&n, 1, 1) < 0 ||
      pvm_pkbyte(bytes.data(), n, 1) < 0 || pvm_pkint(&k, 1, 1) < 0 || pvm_pkint(&v, 1, 1) < 0 ||
      pvm_pkbyte(name.data(), v, 1) < 0 || pvm_send(parent, COMM_NOTE_TAG) < 0) {
    return;  // the record in fort.99 still says it
  }
  flush_sends();
}

void say_worker_notes() {
  std::vector<std::string> said;
  for (int taken = 0; taken < kMostNotes; ++taken) {
    const std::optional<Note> note = take_note(-1);
    if (!note) break;
    if (note->text.empty() || !task_watched(note->sender)) continue;
    if (std::find(said.begin(), said.end(), note->text) != said.end()) continue;
    said.push_back(note->text);
    say("worker task " + std::to_string(note->sender) + ": " + note->text);
  }
}

std::optional<Status> worker_note_status(TaskId tid) {
  if (tid <= 0) return std::nullopt;
  std::optional<Status> status;
  for (int taken = 0; taken < kMostNotes; ++taken) {
    const std::optional<Note> note = take_note(tid);
    if (!note) break;
    if (note->text.empty() || status) continue;
    status = Status(StatusCode::worker_environment, pool_words(*note));
  }
  return status;
}

std::optional<Status> worker_words_status(TaskId tid) {
  if (tid <= 0 || pvm_tidtohost(tid) != pvm_tidtohost(pvm_mytid())) return std::nullopt;
  const char* tmp = std::getenv("PVM_TMP");
  const std::string log = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pvml." +
                          std::to_string(::getuid());
  // The daemon may log the task's last lines after it reports its end; a
  // task that logged nothing is not waited for.
  const auto deadline = std::chrono::steady_clock::now() + kLogWait;
  std::vector<std::string> lines = logged_lines(log, tid);
  while (!lines.empty() && std::none_of(lines.begin(), lines.end(), cannot_load) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kLogPoll);
    lines = logged_lines(log, tid);
  }
  const auto sign = std::find_if(lines.rbegin(), lines.rend(), cannot_load);
  if (sign == lines.rend()) return std::nullopt;
  const auto last = sign.base();  // just past the line that says it
  const auto first = last - std::min<std::ptrdiff_t>(kLastLines, last - lines.begin());
  std::string words;
  for (auto line = first; line != last; ++line) {
    words += (words.empty() ? "" : " | ") + *line;
  }
  return Status(StatusCode::worker_environment,
                "worker task " + std::to_string(tid) +
                    " ended before its first job, its last words on standard error: \"" + words +
                    "\": it cannot load what it needs where the daemon starts it (a task gets "
                    "its pvmd's environment, not its master's): name the variables it needs, "
                    "such as PYTHONPATH or LD_LIBRARY_PATH, in the pool's setting exports, "
                    "which hands them to the workers");
}

}  // namespace communicate
