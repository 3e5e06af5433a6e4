// A worker's last words to its master (internal/vm.h).
#include <pvm3.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "communicate/communicate.h"
#include "internal/guard.h"
#include "internal/master_side.h"
#include "internal/receive.h"
#include "internal/state.h"
#include "internal/vm.h"

namespace communicate {
namespace {

constexpr int kMostNotes = 100;  // notes taken at one stop

}  // namespace

void tell_parent(std::string_view text) {
  const TaskId parent = state().mptid;
  if (parent <= 0) return;
  std::string bytes(text.substr(0, kMostNoteBytes));
  auto n = static_cast<std::int32_t>(bytes.size());
  if (n == 0) return;
  if (pvm_initsend(PvmDataDefault) < 0 || pvm_pkint(&n, 1, 1) < 0 ||
      pvm_pkbyte(bytes.data(), n, 1) < 0 || pvm_send(parent, COMM_NOTE_TAG) < 0) {
    return;  // the record in fort.99 still says it
  }
  flush_sends();
}

void say_worker_notes() {
  std::vector<std::string> said;
  for (int taken = 0; taken < kMostNotes; ++taken) {
    const int bufid = pvm_nrecv(-1, COMM_NOTE_TAG);
    if (bufid <= 0) break;
    int bytes = 0;
    int tag = 0;
    TaskId sender = 0;
    if (pvm_bufinfo(bufid, &bytes, &tag, &sender) < 0 || !task_watched(sender)) continue;
    std::int32_t n = 0;
    if (pvm_upkint(&n, 1, 1) < 0 || n < 1 || n > kMostNoteBytes) continue;
    std::string text(static_cast<std::size_t>(n), '\0');
    if (pvm_upkbyte(text.data(), n, 1) < 0) continue;
    // Only printable text goes to the terminal.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c < ' ' || c > '~'; }, '?');
    if (std::find(said.begin(), said.end(), text) != said.end()) continue;
    said.push_back(text);
    say("worker task " + std::to_string(sender) + ": " + text);
  }
}

// Until the notes say which variable a worker missed, no note stops a pool:
// its workers are replaced as any lost worker is.
std::optional<Status> worker_note_status(TaskId) {
  return std::nullopt;
}

}  // namespace communicate
