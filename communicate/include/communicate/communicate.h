// The communicate library: master/worker messaging on a PVM 3.4 virtual machine.
//
// One process-wide state (State, reached through state()) holds the table of
// process groups, the task's own identity, the two value buffers that jobs
// and results travel through, and a few counters. Groups are addressed by
// their 30-character name and members by their 0-based index in the group's
// task-id list. Operations with suffix _c are the master side (it talks to
// its children), _p the worker side (it talks to its parent).
//
// Trace and error records go to output channel 1 (a worker's task output
// file once myinit has opened it, else the file fort.1 of the working
// directory). Every message is XDR-encoded (PvmDataDefault) and made of
// 32-bit integers, IEEE doubles and bytes only.
//
// Nothing reads or writes outside a table or buffer: an unregistered group
// name, a member index outside the group, more tasks or hosts than the tables
// hold, or a received count larger than the array it would fill is refused
// with an "ERROR ..." record on channel 1 (the job queue's records go to
// standard output, beside its trap records), and the process stops with a
// non-zero exit status (the job queue and the master-side group exchanges
// kill the group's members first).
//
// Lost tasks: the receives that wait on other tasks also take PVM's report
// (tag kLossTag) that such a task has ended or that its host has left the
// virtual machine, so a lost task never leaves its partner waiting for ever.
// The job queue gives a lost member's job to another member and goes on; the
// group exchanges that wait for every member stop; a worker whose parent
// ends stops too. Only a report that a PVM daemon sends about a watched task
// or host counts, the master side takes results and replies from the
// group's members only, and the worker side takes jobs and flags from its
// parent only: anything else is ignored with an "IGNORED ..." record on
// channel 1. Every result is checked before it is filed (its
// member index, its count, its values all there, the same count as the
// results before it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "communicate/contract.h"
#include "records/channels.h"
#include "records/field.h"

namespace communicate {

using records::Field;
using records::NameField;
using EnvField = Field<70>;    // name of an environment variable; a directory
using PathField = Field<100>;  // a file path; a system error text
// A program PVM starts: a name it looks up in the hosts' ep= path, or a path.
using ProgramField = Field<4095>;
using TaskId = std::int32_t;   // PVM task id; negative values are PVM error codes

inline constexpr int kMaxGroups = 50;        // entries of the process-group table
inline constexpr int kMaxTids = COMM_MAX_TASKS;  // task ids of one group
inline constexpr int kMaxHosts = 32;         // hosts of the virtual machine
inline constexpr int kMaxJobs = 100;         // jobs of one job queue
inline constexpr int kBufferValues = COMM_MAX_VALUES;  // values of r8_frm_p and r8_frm_c
inline constexpr std::int32_t kErrorExit = 1;  // exit status of every stop after an error

// Tag of the loss reports. The job queue, the master-side exchanges that wait
// for every member (x_rdat_c, x_riflg_c) and the worker-side receives ask PVM
// (pvm_notify, PvmTaskExit and PvmHostDelete) to report with this tag when a
// task they wait on ends or its host leaves the virtual machine, and take
// such a report beside the message they wait for. Reserved for the library:
// callers must not send messages with it; x_cque_c, x_rdat_c, x_riflg_c and
// the worker-side receives refuse it as their tag.
inline constexpr std::int32_t kLossTag = COMM_LOSS_TAG;
// The master-worker contract (contract.h) in the library's types: the
// worker program and group name, the name a worker gives its parent, the tag
// of the task-id list and the tag of jobs, results and stop notices.
inline constexpr NameField kWorkerProgram = NameField::from(COMM_WORKER_PROGRAM);
inline constexpr NameField kParentGroup = NameField::from(COMM_PARENT_GROUP);
inline constexpr std::int32_t kTidsTag = COMM_TAG_TIDS;
inline constexpr std::int32_t kJobTag = COMM_TAG_JOB;

// Times one job may be lost together with its worker before the job queue
// gives up on it.
inline constexpr std::int32_t kMaxJobLosses = 3;
// Tasks whose loss one task can watch: every member of every group.
inline constexpr int kMaxWatched = kMaxGroups * kMaxTids;

// A fixed array addressed by positions First .. First+N-1, as the messages
// and the records count them. Access outside the positions aborts.
template <class T, int N, int First>
struct Positions {
  std::array<T, static_cast<std::size_t>(N)> values{};

  static constexpr int first() { return First; }
  static constexpr int last() { return First + N - 1; }
  static constexpr bool holds(int position) { return position >= First && position <= last(); }
  T& operator[](int position) { return values[index(position)]; }
  const T& operator[](int position) const { return values[index(position)]; }
  // The `count` elements from `position` on. Every one of them must lie in
  // the positions; an empty range may also start just past the last one.
  std::span<T> from(int position, int count) {
    return {values.data() + range_index(position, count), static_cast<std::size_t>(count)};
  }
  std::span<const T> from(int position, int count) const {
    return {values.data() + range_index(position, count), static_cast<std::size_t>(count)};
  }
  T* data() { return values.data(); }
  const T* data() const { return values.data(); }

 private:
  static std::size_t index(int position);
  static std::size_t range_index(int position, int count);
};

[[noreturn]] void position_fault(int position, int first, int last);

template <class T, int N, int First>
std::size_t Positions<T, N, First>::index(int position) {
  if (!holds(position)) position_fault(position, First, last());
  return static_cast<std::size_t>(position - First);
}

template <class T, int N, int First>
std::size_t Positions<T, N, First>::range_index(int position, int count) {
  if (count < 0) position_fault(count, 0, N);
  if (count == 0) {
    if (position < First || position > last() + 1) position_fault(position, First, last() + 1);
    return static_cast<std::size_t>(position - First);
  }
  const std::int64_t end = std::int64_t{position} + count - 1;
  if (!holds(position)) position_fault(position, First, last());
  if (end > last()) position_fault(end > INT32_MAX ? INT32_MAX : static_cast<int>(end), First, last());
  return static_cast<std::size_t>(position - First);
}

using TidArray = Positions<TaskId, kMaxTids, 0>;          // positions 0 .. 32
using ValueBuffer = Positions<double, kBufferValues, 1>;  // positions 1 .. 10000

// One process group: a name and the task ids of its members.
struct procinfo {
  NameField exec;          // the group's name
  std::int32_t status = 0; // 0 free, 1 in use
  std::int32_t nproc = 0;  // number of members
  TidArray tids;           // members in positions 0 .. nproc-1
};

// A task whose end, and whose host's deletion, this task has asked PVM to
// report with kLossTag.
struct WatchedTask {
  TaskId tid = 0;         // the task
  TaskId host = 0;        // pvmd task id of its host
  std::int32_t lost = 0;  // 1 once its end or its host's deletion was reported
  std::int32_t retired = 0;  // 1 once its pool closed: a late report is taken silently
};

// How one attempt of a job in the job queue ended.
enum class JobOutcome : std::int32_t {
  done,     // its result was filed
  lost,     // its worker ended, or the worker's host left the virtual machine
  late,     // the job was answered by another attempt first: this one's result
            // is not filed (it came later, or its worker was stopped at the end)
  timeout,  // it ran too long and its worker was stopped
  interrupted,  // the run stopped while it ran (a signal, an error elsewhere)
};

// Calls the job queue makes as it goes, for a caller that shows progress or
// keeps a log or a journal of the jobs. Each may be left empty. They run
// between messages, in the queue's own thread: they must return at once and
// must not receive messages. Calls with no hooks set cost nothing.
struct QueueHooks {
  // Job `job` went out to member `member`, task `tid`; `attempt` counts the
  // job's attempts from 1.
  void (*job_started)(std::int32_t job, std::int32_t member, TaskId tid,
                      std::int32_t attempt) = nullptr;
  // That attempt ended. With JobOutcome::done the result is already filed in
  // r8_frm_c (rcv_c values in the job's slot).
  void (*job_ended)(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt,
                    JobOutcome outcome) = nullptr;
  // Called after the messages the queue takes (every one that has arrived
  // by then) and, when tick_ms > 0, at least every tick_ms milliseconds
  // while it waits (the queue then waits with a timed receive instead of a
  // blocking one).
  void (*tick)() = nullptr;
  std::int32_t tick_ms = 0;
  // Member `member`'s task `old_tid` was lost and task `new_tid`, started on
  // `host`, has taken its place (QueuePolicy::respawn).
  void (*member_replaced)(std::int32_t member, TaskId old_tid, TaskId new_tid,
                          const NameField& host) = nullptr;
};

// How the job queue deals with stalls and losses. Everything is off by
// default: the queue then waits as long as a job takes and goes on with the
// members left when one is lost.
struct QueuePolicy {
  // > 0: an attempt that has run this long gets its worker killed (SIGKILL)
  // and its job handed to another member, counted like a loss ("TIMEOUT
  // member" record on channel 1, outcome timeout).
  std::int32_t job_timeout_ms = 0;
  // > 0: once 5 jobs are done, a job whose only attempt has run longer than
  // this factor times the median time of the jobs done so far (and at least
  // 1 s) is started a second time on a member that is free while no job
  // waits; the first result is filed, the other attempt's is not ("LATE").
  double straggler_factor = 0.0;
  // Lost and timed-out members are replaced: a new task of State::program
  // on the next host of State::rotation still in the virtual machine (not
  // one where a task timed out), at most max_replacements times in the
  // process, with a "REPLACED member" record on channel 1. The new task
  // gets the group's task-id list with tag tids_tag (its member index is
  // that of the task it replaces) and takes jobs.
  bool respawn = false;
  std::int32_t tids_tag = kTidsTag;
  std::int32_t max_replacements = 0;
};

// Where x_sp_c would put its next task: the host list turned as after its
// last spawn, and the turn between two tasks.
// Hosts where a task of the job queue timed out are passed over.
struct SpawnRotation {
  Positions<NameField, kMaxHosts, 1> hosts;  // entries 1 .. nhost
  std::int32_t nhost = 0;
  std::int32_t shift = 0;
  Positions<TaskId, kMaxHosts, 1> shunned;   // daemons' task ids, entries 1 .. nshunned
  std::int32_t nshunned = 0;
};

// The hosts of the virtual machine as x_sp_c last read them (pvm_config), in
// the daemon's order: the name and the pvmd task id of each, so a task's
// host (pvm_tidtohost) can be named without asking the daemon again.
struct VmHosts {
  Positions<NameField, kMaxHosts, 1> names;  // entries 1 .. nhost
  Positions<TaskId, kMaxHosts, 1> daemons;
  std::int32_t nhost = 0;
};

// The process-wide state of the library. Every item starts at zero.
struct State {
  Positions<procinfo, kMaxGroups, 1> p_info;  // entries 1 .. 50
  std::int32_t ifst = 1;                      // 1 until the table is initialised
  TaskId mytid = 0;                           // own task id
  TaskId mptid = 0;                           // parent's task id
  Field<10> cmytid;                           // mytid as left-adjusted text
  std::int32_t me = 0;                        // own member index in the own group
  std::int32_t who = 0;                       // member index of the last result or reply
  std::int32_t info = 0;                      // status of the last PVM call
  std::int32_t pkset = 0;                     // 1 while a packed message is unsent
  ValueBuffer r8_frm_p;                       // values from the parent side
  ValueBuffer r8_frm_c;                       // values from the child side
  std::int32_t snd_c = 0;                     // values per job sent to each child
  std::int32_t rcv_c = 0;                     // values per result from a child
  std::int32_t snd_p = 0;                     // values a worker sends to its parent
  std::int32_t rcv_p = 0;                     // values a worker received from its parent
  // Tasks watched for their loss, entries 1 .. nwatched.
  Positions<WatchedTask, kMaxWatched, 1> watched;
  std::int32_t nwatched = 0;  // tasks watched for their loss
  QueueHooks queue_hooks;     // calls of the job queue as it goes (none by default)
  // Jobs 1 .. 100 of the next x_cque_c whose results are in r8_frm_c already
  // (rcv_c values each, in the job's slot): 1 for such a job. The queue does
  // not send them, and clears the marks when it returns.
  Positions<std::int32_t, kMaxJobs, 1> filed_before;
  // The program whose tasks x_sp_c started last (blank before the first
  // call): the one it was given, else the name of the group.
  ProgramField program;
  SpawnRotation rotation;     // where x_sp_c would place one more task
  VmHosts vm_hosts;           // the hosts as x_sp_c found them
  QueuePolicy queue_policy;   // stalls and losses in the job queue (all off)
  std::int32_t replacements = 0;  // members replaced so far (QueuePolicy::respawn)
};

// The one instance of the state.
State& state();

// Stops the process: flushes and closes every channel and exits with `status`.
[[noreturn]] void stop(std::int32_t status);

// ---- Ways out of a master ----
// Standard output reaches the operating system before every blocking receive
// of the library (records::flush_all), at every stop and exit, and when the
// sink's buffer is full.
//
// guard_master() makes the calling process, a master that starts worker
// tasks, end cleanly when it is told to or when its output fails. Call it
// first thing:
// - Closed standard descriptors are plugged with /dev/null, so that no file
//   takes their place; a closed standard output ends the process with
//   status 2 and a message on standard error.
// - SIGTERM, SIGINT and SIGHUP (those not ignored when it is called) are
//   taken at the next safe point: every wait for a message (the library then
//   waits in slices of kSignalSliceMs), the start of x_sp_c (no worker is
//   started after the signal), every stop, and end_if_signalled().
//   There standard output is flushed, every member of every registered group
//   is killed (pvm_kill, then SIGCONT, so that a stopped member takes the
//   signal), and the process ends by that signal (status
//   128+signal). A second signal ends the process at once. No signal handler
//   does more than note the signal.
// - A channel failure (a record that cannot be written, a fort.<n> that
//   cannot be created; records/channels.h) writes one message on standard
//   error naming the file, the channel and the reason, kills every member
//   of every registered group (stopped ones too), and exits with kErrorExit. SIGXFSZ is
//   ignored, so that a file size limit is such a failure (EFBIG).
void guard_master();
inline constexpr std::int32_t kSignalSliceMs = 100;

// Ends the process as above when a termination signal has come since
// guard_master(); returns at once otherwise.
void end_if_signalled();

// True when a termination signal has come since guard_master(): the
// question a wait outside the library asks before it blocks (a caller of
// platform::open_interruptible or read_interruptible, reading an input
// file), which then ends the process with end_if_signalled(). It only reads
// the flag the handler sets, so it may be asked with signals blocked.
bool termination_pending();

// `farewell`, when set, runs at that safe point once the workers are killed,
// just before the process ends by the signal (a master's last words on
// standard error, such as a run summary). It must not wait for messages.
void on_signal_end(void (*farewell)(int signal_number));

// `prelude`, when set, runs before the library writes a message on standard
// error (a stop after an error, a failed channel), so that a caller that
// keeps a line open there (a progress line on a terminal) can end it first.
// It must not wait for messages.
void on_message(void (*prelude)());

// Writes one record made of `items` (an "ERROR ..." text and the values it
// names) to `channel` and stops with kErrorExit. Every refusal of the
// library ends here.
template <class... Items>
[[noreturn]] void refuse_on(records::Channel channel, const Items&... items) {
  records::print(channel, items...);
  stop(kErrorExit);
}

// The same on channel 1, where the library's records go.
template <class... Items>
[[noreturn]] void refuse(const Items&... items) {
  refuse_on(records::kTrace, items...);
}

// ---- Process-group registry ----

// Puts every table entry into its free state (name "xxx").
void initp_info();
// Index of the first free entry; none (and a record) when the table is full.
std::optional<std::int32_t> newelm();
// Index of the first entry named `exec`; none (and a record) when there is none.
std::optional<std::int32_t> findelm(const NameField& exec);
// Registers a group of `nproc` members; all 33 task ids are stored.
void add2p_info(const NameField& exec, std::int32_t nproc, const TidArray& tids);
// Member count of the group `exec`, or 0 after the findelm error record.
std::int32_t get_nproc(const NameField& exec);
std::int32_t get_me();
TaskId get_mytid();
Field<10> get_cmytid();

// ---- Packing helpers ----
// Pack operations append to the active send buffer, starting one when none
// is being filled. Array operations pack the count n ahead of the values;
// strd is the stride between packed elements (1 when absent).
void pk_i1(std::int32_t i);
void pk_r1(double r);
void pk_c1(std::string_view c);  // the first character only
void pk_in(std::span<const std::int32_t> i, std::int32_t n, std::optional<std::int32_t> strd = {});
void pk_rn(std::span<const double> r, std::int32_t n, std::optional<std::int32_t> strd = {});
void pk_cn(std::string_view c, std::int32_t n, std::optional<std::int32_t> strd = {});
// Unpack operations read from the active receive buffer; array operations
// read the count first and fill consecutive elements from the first.
void upk_i1(std::int32_t& i);
void upk_r1(double& r);
void upk_c1(std::span<char> c);  // into the first character only
void upk_in(std::span<std::int32_t> i, std::int32_t& n);
void upk_rn(std::span<double> r, std::int32_t& n);
void upk_cn(std::span<char> c, std::int32_t& n);

// ---- Addressed send and receive ----
// Sends the packed message to member `ip` of group `prcn`, or to every member.
void destin(std::int32_t msgtype, const NameField& prcn, std::optional<std::int32_t> ip = {});
// Waits for a message with tag `msgtype` from any task, from member 0 of
// `prcn`, or from member `ip` of `prcn`.
void recv(std::int32_t msgtype, const std::optional<NameField>& prcn = {},
          std::optional<std::int32_t> ip = {});

// ---- Worker pool ----
using HostList = Positions<NameField, kMaxHosts, 1>;  // entries 1 .. 32
// Starts `nproc` tasks of `program` (by default the program named like the
// group) over the hosts, beginning at the own host, and registers them as
// group `exec`; tears the pool down when one fails.
void x_sp_c(const NameField& exec, std::int32_t nproc, std::int32_t strt, std::int32_t shft,
            const std::optional<ProgramField>& program = {});
// Rotates the first `ncomp` entries of `array` left by `ishft` positions.
void cmpshft(HostList& array, std::int32_t ishft, std::int32_t ncomp);
// Kills tasks 0 .. nproc-1 of `tids` (pvm_kill, then SIGCONT for a stopped
// one), leaves the virtual machine and stops.
[[noreturn]] void shutdown(std::int32_t nproc, const TidArray& tids);
// Sends the task ids of group `whosinfo` to every member of `where` (both
// positions absent), or id itm_info to member itm_where (both present).
void x_stids(std::int32_t msgtype, const NameField& whosinfo, const NameField& where,
             std::optional<std::int32_t> itm_info = {}, std::optional<std::int32_t> itm_where = {});
// Worker side: receives the task-id list from the parent, sets me and
// registers the list as group `exec`.
void x_rtids_p(std::int32_t msgtype, const NameField& exec);

// ---- Work distribution, master side ----
// Hands jobs 1 .. ipsz to the members of `exec`, one outstanding job per
// member, and files every result in its job's slot of r8_frm_c. A member
// that ends, or whose host leaves the virtual machine, is lost: the job it
// held goes to the next living member that is free, and a record "LOST
// member" names it and the job on channel 1. The queue stops with an
// "ERROR ..." record on standard output and kErrorExit when no member is
// left while jobs remain, or when one job has been lost kMaxJobLosses times.
// Jobs marked in State::filed_before are taken as answered and not sent;
// State::queue_hooks hear of every attempt as it starts and ends.
// State::queue_policy adds job timeouts, second copies of straggling jobs
// and replacements of lost members (all off by default, see QueuePolicy).
void x_cque_c(std::int32_t msgtype, const NameField& exec, std::int32_t ipsz);
// Sends every member the stop notice, one record per member on standard output.
// The notices have left the task for the daemon by the time the process
// ends (exit, return from main, stop): a master may end right after them.
void x_skflg_c(std::int32_t msgtype, const NameField& exec);
// Sends every member its slice of r8_frm_p (flag istat != 0) or the flag 0 alone.
void x_sdat_c(std::int32_t msgtype, const NameField& exec, std::int32_t istat);
// Receives one result per member into r8_frm_c by member index; stops
// (kErrorExit) when a member is lost before its result has come.
void x_rdat_c(std::int32_t msgtype, const NameField& exec);
// Sends every member the flag `flg`.
void x_sflg_c(std::int32_t msgtype, const NameField& exec, std::int32_t flg);
// Calls the members one at a time with a go flag and waits for each reply;
// stops (kErrorExit) when a member is lost before its reply has come.
void x_riflg_c(std::int32_t msgtype, const NameField& exec);

// ---- Work distribution, worker side ----
// Every receive from the parent also ends the worker (a record on channel 1,
// kErrorExit) when the parent task ends while it waits.
// Receives a job, a data slice or the stop notice (istat 0) from the parent.
void x_rdat_p(std::int32_t msgtype, std::int32_t& istat);
// Sends me, snd_p and r8_frm_c(1 .. snd_p) to the parent.
void x_sdat_p(std::int32_t msgtype);
// Receives a flag from the parent.
void x_rflg_p(std::int32_t msgtype, std::int32_t& flg);
// Waits for the parent's go flag.
void x_riflg_p(std::int32_t msgtype);
// Answers the parent's roll call with me.
void x_siflg_p(std::int32_t msgtype);

// ---- Worker start-up and task output ----
// Enrols the task, registers its parent as group `parent`, opens the task
// output file <exec>_std<tid> on channel 1 in the directory named by the
// environment variable `envstring`, and writes the start-up banner.
// Before anything else it plugs closed standard descriptors: a closed
// standard output stops the task with status 2 and a message on standard
// error, a closed standard input or error is reopened on /dev/null. From
// then on a channel failure (its task output file on a full disk, say)
// writes an "ERROR task output: ..." record naming the file, the channel
// and the reason on channel 99 (fort.99 in the working directory), says so
// on standard error, and stops the task with kErrorExit, so that its master
// takes it as lost.
void myinit(const NameField& exec, const NameField& parent, EnvField& envstring);
// Opens channel `unitnum` on the file `ctemp` in the directory named by the
// variable `envstring` (created when missing); stops the process on failure.
void openf(std::int32_t unitnum, const NameField& ctemp, EnvField& envstring);
// Joins a directory and a file name into a 100-character path.
PathField dir(std::string_view string1, std::string_view string2);

}  // namespace communicate
