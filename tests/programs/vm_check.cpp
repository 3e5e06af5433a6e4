// vm_check: a master on the virtual machine's functions (communicate/vm.h)
// for the tests of the checks: it carries out the steps its arguments
// name, in order, and says each step's outcome in one line on standard
// error, printing nothing on standard output:
//
//   running[,OPTION...]   prepare_vm for the daemon running for this user
//   private[,OPTION...]   prepare_vm for a private virtual machine
//       OPTION: hostfile=FILE, export=VAR (again for more), program=PROGRAM
//       (default torvo), master (the master's words and ways, not a pool's)
//       -> "<step>: <status name>[: <message>]"
//   release               release_vm -> "release", "release: private
//                         virtual machine up" while one runs after it
//   spawn                 starts one task of the last step's program and
//                         waits (at most 30 s) until it ends, then asks
//                         worker_note_status for its notes
//                         -> "spawn: <status name>: <message>" (its code
//                         the exit status), or
//                         "spawn: runs" for a task that did not end (it is
//                         killed), "spawn: failed <PVM code>"
//   start=N               starts N tasks of the last step's program with
//                         x_sp_c (trace records in fort.1), which wait for
//                         work (as torvo does) -> "start: N"
//   kill                  kills the tasks started -> "kill: N"
//   fork                  forks a child that sleeps in a session of its
//                         own, then writes "<child pid> <tid>..." (the
//                         tasks started) to the file ready.<pid> in the
//                         working directory and waits to be killed
//   system                the same with a child that system() left running
//
// The exit status is the code of the last step that failed, else 0.
#include <pvm3.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "communicate/communicate.h"
#include "communicate/vm.h"
#include "core/state.h"
#include "core/worker_notes.h"
#include "vm/private_vm.h"

namespace {

using communicate::Status;

constexpr int kExitTag = 77;  // the notify of a task's end

void say(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string words(const Status& status) {
  std::string text(status.name());
  if (!status.ok()) text += ": " + status.message();
  return text;
}

// The fields of a step, split at ",".
std::vector<std::string> fields_of(std::string_view step) {
  std::vector<std::string> fields;
  for (std::size_t at = 0; at <= step.size();) {
    const std::size_t end = std::min(step.find(',', at), step.size());
    fields.emplace_back(step.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// Starts one task of `program`; the outcome line of "spawn", and in
// `code` the status of a note.
std::string spawn_one(const std::string& program, std::vector<int>& tids, int& code) {
  int tid = 0;
  const int started =
      pvm_spawn(const_cast<char*>(program.c_str()), nullptr, PvmTaskDefault, nullptr, 1, &tid);
  if (started != 1) return "failed " + std::to_string(started == 0 ? tid : started);
  tids.push_back(tid);
  pvm_notify(PvmTaskExit, kExitTag, 1, &tid);
  timeval wait{30, 0};
  const int bufid = pvm_trecv(-1, kExitTag, &wait);
  if (bufid <= 0) {
    pvm_kill(tid);
    return "runs";
  }
  const std::optional<Status> note = communicate::worker_note_status(tid);
  if (note) code = static_cast<int>(note->code());
  return note ? words(*note) : "ended without a note";
}

// Leaves a child that outlives this process, then waits to be killed.
[[noreturn]] void leave_child(bool through_system, const std::vector<int>& tids) {
  const std::string file = "ready." + std::to_string(::getpid());
  long child = -1;
  if (through_system) {
    // A job the program leaves behind: a shell turned into a sleep.
    const std::string pid_file = "child." + std::to_string(::getpid());
    const std::string command = "setsid sh -c 'echo $$ > " + pid_file +
                                "; exec sleep 100000' < /dev/null > /dev/null 2>&1 &";
    static_cast<void>(std::system(command.c_str()));
    for (int i = 0; i < 3000 && child <= 0; ++i) {
      if (FILE* in = std::fopen(pid_file.c_str(), "r")) {
        if (std::fscanf(in, "%ld", &child) != 1) child = -1;
        std::fclose(in);
      }
      if (child <= 0) ::usleep(10000);
    }
  } else {
    child = ::fork();
    if (child == 0) {
      ::setsid();
      for (;;) ::pause();
    }
  }
  std::string text = std::to_string(child);
  for (const int tid : tids) text += " " + std::to_string(tid);
  FILE* out = std::fopen((file + ".tmp").c_str(), "w");
  if (out != nullptr) {
    std::fputs((text + "\n").c_str(), out);
    std::fclose(out);
    std::rename((file + ".tmp").c_str(), file.c_str());
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  int exit_status = 0;
  std::string program = "torvo";
  std::vector<int> tids;
  for (int i = 1; i < argc; ++i) {
    const std::vector<std::string> fields = fields_of(argv[i]);
    const std::string& step = fields[0];
    if (step == "running" || step == "private") {
      communicate::VmRequest request;
      request.private_vm = step == "private";
      program = "torvo";
      for (std::size_t f = 1; f < fields.size(); ++f) {
        const std::string& field = fields[f];
        if (field.starts_with("hostfile=")) request.hostfile = field.substr(9);
        if (field.starts_with("export=")) request.exports.push_back(field.substr(7));
        if (field.starts_with("program=")) program = field.substr(8);
        if (field == "master") request.caller = communicate::VmCaller::master;
      }
      const Status status = communicate::prepare_vm(request, program);
      if (!status) exit_status = static_cast<int>(status.code());
      say(step + ": " + words(status));
    } else if (step == "release") {
      communicate::release_vm();
      say(communicate::private_vm_running() ? "release: private virtual machine up" : "release");
    } else if (step == "spawn") {
      say("spawn: " + spawn_one(program, tids, exit_status));
    } else if (step.starts_with("start=")) {
      // Through the library's spawn (x_sp_c), as a pool's open starts its
      // workers; it stops the process when they do not start.
      const int n = std::atoi(step.c_str() + 6);
      communicate::x_sp_c(communicate::kWorkerProgram, n, 0, 1,
                          communicate::ProgramField::from(program));
      const std::optional<std::int32_t> group = communicate::findelm(communicate::kWorkerProgram);
      const communicate::procinfo& members = communicate::state().p_info[*group];
      for (int k = 0; k < members.nproc; ++k) tids.push_back(members.tids[k]);
      say("start: " + std::to_string(members.nproc));
    } else if (step == "kill") {
      for (const int tid : tids) pvm_kill(tid);
      say("kill: " + std::to_string(tids.size()));
      tids.clear();
    } else if (step == "fork" || step == "system") {
      leave_child(step == "system", tids);
    } else {
      say("unknown step " + step);
      return 64;
    }
  }
  return exit_status;
}
