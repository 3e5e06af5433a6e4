// worktest_worker: a worker for the tests of the job queue and the group
// exchanges (built once more as worktest_twin, the same worker under
// another name and task output files worktest_twin_std<tid>). It starts
// like torvo (myinit with group "worktest_worker",
// output directory from WORKTEST_OUT, task ids with tag 1) and then follows
// the script named by WORKTEST_SCRIPT:
//
// jobs (the default): jobs with tag 2 until the stop notice. A job's values
//   are: delay in ms, job id, result count c, a flag, and a member index
//   that, when the flag is 1, is reported instead of the own. The result
//   holds the job id, the own member index and then job id * 1000 + k for
//   k = 3 .. c (c values in all). Each job is logged as "job=" id.
// group: the counterpart of the master's group exchanges. Takes a data slice
//   (tag 2) and logs it, then a flag (tag 3), returns its slice times 10
//   (tag 2) once the master has the result of member me + 1 (its "rcv from
//   =" record; member 2 at once), so that the results arrive as members 2,
//   1, 0 whatever the speed of the machine, answers the roll call (tag 4)
//   after (2 - me) * 100 ms, and takes the closing data message (tag 2).
//
// Orders that do not depend on speed: a task can wait for a record of its
// master's fort.1 (the working directory's, which the master writes record
// by record) or of a task output file of the output directory: the words
// a record begins with, several lists separated by ";" (all must be seen).
// A wait ends after 60 s in any case, so that a test fails instead of
// hanging.
//   WORKTEST_AWAIT_<id>=<words>: job <id> is answered (after its delay)
//     only once those records are there (e.g. "DONE job 2", the record
//     worktest_master writes with WORKTEST_TRACE_ENDS, or "rcv from = 1").
//
// Losses, for the tests of lost workers (a task that "ends" calls _Exit
// without leaving the virtual machine, as a crashed task would):
//   WORKTEST_DIE_JOB=<id> or "*": a job with this id (any job) makes the task
//     log "dying on job=" id and end after the job's delay, without a result.
//     Every <id> of these variables may be a list: <id>|<id>|...
//   WORKTEST_END_AFTER_JOB=<id>: the task ends 300 ms after it has sent the
//     result of this job (a task that ends at once may take a message it
//     has just sent with it, so the pause lets the result get away).
//   WORKTEST_FAKE_LOSS_JOB=<id>: on receiving this job the task sends its
//     parent two loss reports naming itself (tag kLossTag, the daemon's
//     layout), then computes and returns the job as usual: to the parent it
//     is a lost member whose result comes late.
//   WORKTEST_SHORT_RESULT=<id>,<count>,<values>: the result of this job is
//     built by hand: the member index, the count <count> (left out when it
//     is -1) and only <values> values, as a broken worker would send it.
//   WORKTEST_HOLD_DAEMON_MS=<ms>: the task sends its messages to the master
//     on a direct link (PvmRouteDirect), and stops its daemon (its parent
//     process) just before it sends such a result, for <ms>, as a daemon
//     held up would be: the result reaches the master while the daemon
//     cannot answer it. (Give the broken result to a task's second job, so
//     that the link exists.)
//   WORKTEST_HOLD_DAEMON_UNTIL=<path>: with WORKTEST_HOLD_DAEMON_MS, the
//     daemon is held until the file <path> exists instead (60 s at most).
//   WORKTEST_STOP_JOB=<id>: on this job the task stops itself (SIGSTOP)
//     before it answers, as a hung worker would: alive and silent.
//   WORKTEST_SLOW_JOB=<id>,<ms>: this job takes <ms> longer than its delay.
//   WORKTEST_SLOW_AWAIT=<words>: with WORKTEST_SLOW_JOB, the slow attempt
//     also waits for these records (the other attempts of the job do not).
//   WORKTEST_END_AWAIT=<words>: with WORKTEST_END_AFTER_JOB, the task ends
//     only once these records are there too.
//   WORKTEST_STOP_PAUSE_MS=<ms>: the task takes its stop notice that much
//     later, as a worker busy elsewhere would, before its "stop notice"
//     record.
//   WORKTEST_ONCE=<path>: each of the above happens only in the first task
//     that creates this file; in every other task the job is plain.
//   WORKTEST_TIMES=<n>: with WORKTEST_ONCE, in the first n tasks instead.
//   WORKTEST_DIE_ROLL=<member>: in the group script, that member ends when
//     called in the roll call, without replying.
//   WORKTEST_STOP_ROLL=<member>: in the group script, that member stops
//     itself (SIGSTOP) when called in the roll call: it never replies.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pvm3.h>
#include <unistd.h>

#include "communicate/communicate.h"
#include "records/channels.h"
#include "test_crash.h"

namespace {

using namespace communicate;

void pause_ms(double ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(ms)));
}

constexpr auto kLongestWait = std::chrono::seconds(60);

// The whitespace-separated words of `text`.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// True when a line of the file `path` begins with the words `wanted`.
bool file_has_record(const std::filesystem::path& path, const std::vector<std::string>& wanted) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = words_of(line);
    if (w.size() >= wanted.size() && std::equal(wanted.begin(), wanted.end(), w.begin())) {
      return true;
    }
  }
  return false;
}

// True when the master's fort.1 (in the working directory) or a task output
// file of the output directory holds a record that begins with `wanted`.
bool record_seen(const std::vector<std::string>& wanted) {
  if (file_has_record("fort.1", wanted)) return true;
  const char* out = std::getenv("WORKTEST_OUT");
  std::error_code ec;
  if (out == nullptr) return false;
  for (const auto& entry : std::filesystem::directory_iterator(out, ec)) {
    if (file_has_record(entry.path(), wanted)) return true;
  }
  return false;
}

// Waits (60 s at most) until every ";"-separated word list of `conditions`
// is the beginning of a record (record_seen).
void await_records(const char* conditions) {
  if (conditions == nullptr) return;
  std::vector<std::vector<std::string>> lists;
  std::string_view rest(conditions);
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(';');
    lists.push_back(words_of(rest.substr(0, semicolon)));
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  for (const auto& wanted : lists) {
    while (!wanted.empty() && !record_seen(wanted) && std::chrono::steady_clock::now() < deadline) {
      pause_ms(10);
    }
  }
}

// The records job `job_id` waits for (WORKTEST_AWAIT_<id>), or nullptr.
const char* awaited_by(std::int32_t job_id) {
  return std::getenv(("WORKTEST_AWAIT_" + std::to_string(job_id)).c_str());
}

// True when the variable `name` names job `job_id` ("*": every job) and,
// with WORKTEST_ONCE set, this task is one of the first WORKTEST_TIMES
// (default 1) to claim the action.
bool chosen(const char* name, std::int32_t job_id) {
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  if (std::string_view(text) != "*") {
    bool named = false;
    for (const char* at = text;;) {
      char* end = nullptr;
      named = named || std::strtol(at, &end, 10) == job_id;
      if (*end != '|') break;
      at = end + 1;
    }
    if (!named) return false;
  }
  const char* times = std::getenv("WORKTEST_TIMES");
  return test_crash::claim_once(
      "WORKTEST_ONCE", times != nullptr ? static_cast<int>(std::strtol(times, nullptr, 10)) : 1);
}

// Sends the hand-built result that WORKTEST_SHORT_RESULT asks for job
// `job_id`; false when it names another job.
bool send_short_result(std::int32_t job_id) {
  const char* text = std::getenv("WORKTEST_SHORT_RESULT");
  if (text == nullptr) return false;
  char* end = nullptr;
  const long job = std::strtol(text, &end, 10);
  const long count = std::strtol(end + 1, &end, 10);
  const long values = std::strtol(end + 1, nullptr, 10);
  if (job != job_id) return false;
  pk_i1(get_me());
  if (count >= 0) pk_i1(static_cast<std::int32_t>(count));
  for (long k = 1; k <= values; ++k) pk_r1(job_id * 1000.0 + static_cast<double>(k));
  const char* hold = std::getenv("WORKTEST_HOLD_DAEMON_MS");
  const pid_t daemon = ::getppid();
  if (hold != nullptr) ::kill(daemon, SIGSTOP);
  destin(2, NameField::from("parent"), 0);
  if (hold != nullptr) {
    if (const char* until = std::getenv("WORKTEST_HOLD_DAEMON_UNTIL")) {
      const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
      while (::access(until, F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        pause_ms(10);
      }
    } else {
      pause_ms(std::strtod(hold, nullptr));
    }
    ::kill(daemon, SIGCONT);
  }
  return true;
}

// Sends the parent a loss report naming this task, as the daemon would.
void report_own_loss() {
  pk_i1(get_mytid());
  destin(kLossTag, NameField::from("parent"), 0);
}

void run_jobs() {
  for (;;) {
    std::int32_t istat = 0;
    x_rdat_p(2, istat);
    if (istat == 0) {
      if (const char* pause = std::getenv("WORKTEST_STOP_PAUSE_MS")) {
        pause_ms(std::strtod(pause, nullptr));
      }
      records::print(records::kTrace, "stop notice");
      return;
    }
    const auto job_id = static_cast<std::int32_t>(r8_frm_p()[2]);
    const auto count = static_cast<std::int32_t>(r8_frm_p()[3]);
    records::print(records::kTrace, "job=", job_id, " rcv_p=", rcv_p());
    if (chosen("WORKTEST_FAKE_LOSS_JOB", job_id)) {
      report_own_loss();
      report_own_loss();
    }
    r8_frm_c()[1] = r8_frm_p()[2];
    r8_frm_c()[2] = get_me();
    for (std::int32_t k = 3; k <= count && k <= kBufferValues; ++k)
      r8_frm_c()[k] = job_id * 1000.0 + k;
    snd_p() = count;
    pause_ms(r8_frm_p()[1]);
    if (const char* slow = std::getenv("WORKTEST_SLOW_JOB")) {
      const char* comma = std::strchr(slow, ',');
      if (comma != nullptr && chosen("WORKTEST_SLOW_JOB", job_id)) {
        pause_ms(std::strtod(comma + 1, nullptr));
        await_records(std::getenv("WORKTEST_SLOW_AWAIT"));
      }
    }
    await_records(awaited_by(job_id));
    if (chosen("WORKTEST_STOP_JOB", job_id)) {
      records::print(records::kTrace, "stopping on job=", job_id);
      ::raise(SIGSTOP);
    }
    if (chosen("WORKTEST_DIE_JOB", job_id)) {
      records::print(records::kTrace, "dying on job=", job_id);
      test_crash::crash_now();
    }
    if (send_short_result(job_id)) continue;
    if (r8_frm_p()[4] == 1.0) {
      // The result as x_sdat_p sends it, with another member index in it.
      pk_i1(static_cast<std::int32_t>(r8_frm_p()[5]));
      pk_rn(r8_frm_c().from(1, snd_p()), snd_p());
      destin(2, NameField::from("parent"), 0);
    } else {
      x_sdat_p(2);
    }
    if (chosen("WORKTEST_END_AFTER_JOB", job_id)) {
      pause_ms(300.0);
      await_records(std::getenv("WORKTEST_END_AWAIT"));
      test_crash::crash_now();
    }
  }
}

void run_group() {
  const std::int32_t sentinel_position = 5;
  r8_frm_p()[sentinel_position] = -7.0;
  std::int32_t istat = 0;
  x_rdat_p(2, istat);
  records::print(records::kTrace, "istat=", istat, " rcv_p=", rcv_p());
  for (std::int32_t k = 1; k <= rcv_p() + 1; ++k)
    records::print(records::kTrace, "value", k, r8_frm_p()[k]);
  std::int32_t flg = 0;
  x_rflg_p(3, flg);
  records::print(records::kTrace, "flg=", flg);

  for (std::int32_t k = 1; k <= rcv_p(); ++k) r8_frm_c()[k] = r8_frm_p()[k] * 10.0;
  snd_p() = rcv_p();
  if (get_me() < 2) await_records(("rcv from = " + std::to_string(get_me() + 1)).c_str());
  x_sdat_p(2);

  x_riflg_p(4);
  const char* die_roll = std::getenv("WORKTEST_DIE_ROLL");
  if (die_roll != nullptr && std::strtol(die_roll, nullptr, 10) == get_me())
    test_crash::crash_now();
  const char* stop_roll = std::getenv("WORKTEST_STOP_ROLL");
  if (stop_roll != nullptr && std::strtol(stop_roll, nullptr, 10) == get_me()) ::raise(SIGSTOP);
  pause_ms((2 - get_me()) * 100.0);
  x_siflg_p(4);

  x_rdat_p(2, istat);
  records::print(records::kTrace, "istat=", istat, " rcv_p=", rcv_p(), " first=", r8_frm_p()[1]);
}

}  // namespace

int main() {
#ifdef WORKTEST_TWIN
  // The same worker as another program, for pools of different programs.
  const NameField exec = NameField::from("worktest_twin");
#else
  const NameField exec = NameField::from("worktest_worker");
#endif
  EnvField variable = EnvField::from("WORKTEST_OUT");
  myinit(exec, NameField::from("parent"), variable);
  x_rtids_p(1, exec);
  if (std::getenv("WORKTEST_HOLD_DAEMON_MS") != nullptr) pvm_setopt(PvmRoute, PvmRouteDirect);
  const char* script = std::getenv("WORKTEST_SCRIPT");
  if (script != nullptr && std::string_view(script) == "group") {
    run_group();
  } else {
    run_jobs();
  }
  stop(0);
}
