// Spawning tasks over the hosts of the virtual machine, the rotation of the
// host list, and the emergency teardown.
//
// spawn_tasks (farm/spawn.h) does the work of x_sp_c and of a pool's
// start: it starts the program it is given, a name that PVM looks up in the
// hosts' ep= path or a path, leaving a trace record on channel 1 for every
// step. It refuses, with an "ERROR ..." record, a failed host query and a
// negative shift (just before the first spawn request, so no task is left
// behind), for x_sp_c also more than 33 tasks and more than 32 hosts, and
// for a pool more tasks on a host than its daemon can hold; and it hands
// back a spawn of which not every task started, or whose start a
// termination signal held back by the caller cut short. x_sp_c, given no
// program, starts the program named like the group and notes it in
// State::program; it stops with kErrorExit after a refusal, and tears a
// failed spawn down with shutdown, which exits with kErrorExit, or with
// status 2 when no host found the program. Standard output is handed to the
// system before the first request to the daemon.
#include <pvm3.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "communicate/communicate.h"
#include "core/flat_map.h"
#include "core/guard.h"
#include "core/pvm_descriptors.h"
#include "core/state.h"
#include "farm/master_side.h"
#include "farm/placement.h"
#include "farm/spawn.h"
#include "platform/host.h"
#include "platform/signals.h"
#include "records/channels.h"
#include "vm/private_vm.h"

namespace communicate {

std::optional<std::int32_t> own_host(const NameField& mycomp, std::span<const NameField> hosts) {
  const std::size_t len = mycomp.trimmed_length();
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const NameField& comp = hosts[i];
    const std::size_t lmin = std::min(len, comp.trimmed_length());
    if (mycomp.view().substr(0, lmin) == comp.view().substr(0, lmin)) {
      return static_cast<std::int32_t>(i + 1);
    }
  }
  return std::nullopt;
}

namespace {

// The most tasks of one spawn request of a pool: the daemon forks them all
// before it answers, which takes seconds for many workers on a busy host,
// and a signal held back by the caller is looked for between requests.
constexpr std::int32_t kSpawnRequest = 16;

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

// `by` turned into a left rotation of a list of `n` entries.
std::size_t left_steps(std::int64_t by, std::size_t n) {
  const auto count = static_cast<std::int64_t>(n);
  return static_cast<std::size_t>(((by % count) + count) % count);
}

}  // namespace

void rotate_hosts(std::vector<NameField>& list, std::int64_t by) {
  if (list.empty()) return;
  std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(left_steps(by, list.size())),
              list.end());
}

Placement place_tasks(const NameField& mycomp, std::span<const NameField> hosts, std::int32_t strt,
                      std::int32_t shft, std::int32_t nproc) {
  Placement p;
  p.own = own_host(mycomp, hosts);
  const std::size_t n = hosts.size();
  if (n == 0) return p;
  // The list turned to the own host, then `strt` on; each task takes the
  // first entry and turns it `shft` on.
  std::int64_t at = static_cast<std::int64_t>(p.own.value_or(1)) - 1 + strt;
  for (std::int32_t k = 1; k <= nproc; ++k) {
    p.hosts.push_back(hosts[left_steps(at, n)]);
    at += shft;
  }
  p.next.assign(hosts.begin(), hosts.end());
  rotate_hosts(p.next, at);
  return p;
}

void cmpshft(HostList& array, std::int32_t ishft, std::int32_t ncomp) {
  if (ishft < 0) refuse("ERROR: x_sp_c ishft < 0");
  if (ishft == 0) return;
  if (ncomp < 1 || ncomp > kMaxHosts) refuse("ERROR cmpshft: entry count outside 1..32");
  std::rotate(array.data(), array.data() + left_steps(ishft, static_cast<std::size_t>(ncomp)),
              array.data() + ncomp);
}

namespace {

// What the error code that pvm_spawn leaves in a task's place means.
const char* spawn_error_text(std::int32_t code) {
  switch (code) {
    case PvmBadParam:
      return "bad parameter";
    case PvmNoHost:
      return "no such host";
    case PvmNoFile:
      return "no such file on the host's ep= path";
    case PvmNoMem:
      return "out of memory on the host";
    case PvmSysErr:
      return "the local daemon does not answer";
    case PvmOutOfRes:
      return "out of resources";
    case PvmHostFail:
      return "the host failed";
    case PvmDenied:
      return "permission denied";
    default:
      return "PVM error";
  }
}

// What to say of a spawn that left some of its tasks unstarted: which
// program, why and on which hosts (the records on channel 1 name only the
// group and leave the codes unsaid). When no task started and every host
// tried said PvmNoFile, the program is on no host's ep= path: a matter of
// the command line or of the hosts, said as such.
std::string spawn_failure_text(const ProgramField& program, const SpawnedTasks& spawned,
                               bool& nowhere) {
  const auto nproc = static_cast<std::int32_t>(spawned.tids.size());
  std::int32_t code = 0;
  bool only_no_file = true;
  std::vector<std::string> failed_on;  // the hosts where a task did not start
  for (std::size_t k = 0; k < spawned.tids.size(); ++k) {
    const TaskId tid = spawned.tids[k];
    if (tid >= 0) continue;
    if (code == 0) code = tid;
    if (tid != PvmNoFile) only_no_file = false;
    std::string host(spawned.placement.hosts[k].trimmed());
    if (std::find(failed_on.begin(), failed_on.end(), host) == failed_on.end()) {
      failed_on.push_back(std::move(host));
    }
  }
  std::string hosts;
  for (const std::string& host : failed_on) hosts += (hosts.empty() ? "" : ", ") + host;
  const std::string name(program.trimmed());
  nowhere = spawned.started == 0 && only_no_file;
  if (nowhere) {
    return "worker program " + name + " was found on no host's ep= path (hosts " + hosts +
           "): give the program as an absolute path, or put it into the ep= directory of every "
           "host (hostfile option ep=)";
  }
  return "could not start " + std::to_string(nproc - spawned.started) + " of " +
         std::to_string(nproc) + " worker tasks of program " + name + ": " +
         spawn_error_text(code) + " (" + std::to_string(code) + ") on " + hosts;
}

// The tasks running on each host now, by its daemon's task id; false when
// the daemon cannot say. A task that has just been spawned is listed twice
// until its daemon has matched its connection to it: once as spawned, with
// its task id, and once as a connection without one (task id 0). Only the
// entries with a task id are counted, so that a pool opened right after
// another one is not refused for tasks that are not there.
bool tasks_per_host(FlatMap<TaskId, std::int32_t>& counts) {
  int ntask = 0;
  pvmtaskinfo* tasks = nullptr;
  const int info = pvm_tasks(0, &ntask, &tasks);
  state().info = info;
  if (info < 0 || (ntask > 0 && tasks == nullptr)) return false;
  for (int i = 0; i < ntask; ++i) {
    if (tasks[i].ti_tid <= 0) continue;
    ++counts.slot(tasks[i].ti_host);
  }
  return true;
}

// Refuses a placement that puts more than `most` tasks on a host, those
// running there counted.
std::optional<SpawnFailure> check_hosts_hold(const SpawnedTasks& out, std::int32_t most) {
  FlatMap<TaskId, std::int32_t> counts;
  if (!tasks_per_host(counts)) {
    return SpawnFailure{StatusCode::spawn_failed,
                        "the tasks of the virtual machine cannot be listed (PVM status " +
                            std::to_string(state().info) + ")"};
  }
  for (const VmHost& host : out.hosts) {
    const auto placed = static_cast<std::int32_t>(
        std::count(out.placement.hosts.begin(), out.placement.hosts.end(), host.name));
    if (placed == 0) continue;
    const std::int32_t* running = counts.find(host.daemon);
    const std::int32_t there = running != nullptr ? *running : 0;
    if (placed + there <= most) continue;
    return SpawnFailure{StatusCode::host_full,
                        std::to_string(placed) + " worker tasks on host " +
                            std::string(host.name.trimmed()) + ", where " + std::to_string(there) +
                            (there == 1 ? " task runs" : " tasks run") + " already, pass the " +
                            std::to_string(most) +
                            " tasks a host's daemon is trusted with (it keeps them in select()'s "
                            "descriptor set and would end, taking the virtual machine with it): "
                            "use more hosts, or fewer workers"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<SpawnFailure> spawn_tasks(const NameField& exec, const ProgramField& program,
                                        std::int32_t nproc, std::int32_t strt, std::int32_t shft,
                                        const SpawnLimits& limits, SpawnedTasks& out) {
  State& s = state();
  out = SpawnedTasks{};
  // A master told to end while it read its input starts no worker.
  end_if_signalled();
  // The host query and the spawn requests wait for the daemon (minutes for
  // a host that has left without a word): what was printed before is out.
  records::flush_all();
  const auto refused = [](std::string_view record, std::string message) {
    records::print(records::kTrace, record);
    return SpawnFailure{StatusCode::spawn_failed, std::move(message)};
  };
  if (limits.classic && nproc > kMaxTids) {
    return refused(
        "ERROR x_sp_c: more than 33 tasks",
        std::to_string(nproc) + " worker tasks: a group holds at most " + std::to_string(kMaxTids));
  }

  NameField mycomp;
  platform::getcompname(mycomp.chars, static_cast<std::int32_t>(NameField::kLength));
  const auto len = static_cast<std::int32_t>(mycomp.trimmed_length());
  records::print(records::kTrace, "mycomp=", mycomp, " len=", len);

  std::int32_t nhost = 0;
  std::int32_t narch = 0;
  pvmhostinfo* hostp = nullptr;
  s.info = pvm_config(&nhost, &narch, &hostp);
  if (s.info < 0 || nhost < 1 || hostp == nullptr) {
    return refused("ERROR x_sp_c: pvm_config failed",
                   "the virtual machine's host list cannot be read (PVM status " +
                       std::to_string(s.info) + ")");
  }
  if (limits.classic && nhost > kMaxHosts) {
    return refused("ERROR x_sp_c: more than 32 hosts",
                   "the virtual machine has " + std::to_string(nhost) + " hosts; at most " +
                       std::to_string(kMaxHosts) + " can be used");
  }
  std::vector<NameField> host;
  for (std::int32_t i = 1; i <= nhost; ++i) {
    const char* name = hostp[i - 1].hi_name;
    host.push_back(NameField::from(name != nullptr ? std::string_view(name) : std::string_view()));
    out.hosts.push_back(VmHost{host.back(), hostp[i - 1].hi_tid});
    records::print(records::kTrace, "nhost=", nhost, " host(", i, ")=", host.back());
    records::flush_all();
  }

  // A negative shift places no task: it is refused after the own-host record,
  // before the first spawn request, so no task is left behind.
  out.placement = place_tasks(mycomp, host, strt, shft, shft < 0 ? 0 : nproc);
  const Placement& placement = out.placement;
  if (placement.own) {
    records::print(records::kTrace, "I am host(", *placement.own,
                   ")=", host[static_cast<std::size_t>(*placement.own - 1)]);
    records::flush_all();
  }
  if (nproc > 0 && shft < 0) {
    return refused("ERROR: x_sp_c ishft < 0", "a negative shift of the host list places no task");
  }
  if (limits.per_host > 0 && nproc > 0) {
    if (std::optional<SpawnFailure> full = check_hosts_hold(out, limits.per_host)) return full;
  }

  std::array<char, ProgramField::kLength + 1> task = program.trimmed_c_text();
  out.tids.assign(static_cast<std::size_t>(std::max(nproc, 0)), 0);
  std::int32_t numtot = 0;
  if (limits.classic) {
    for (std::int32_t k = 1; k <= nproc; ++k) {
      const NameField& where_name = placement.hosts[static_cast<std::size_t>(k - 1)];
      records::print(records::kTrace, "prmhost(1)= ", where_name);
      records::flush_all();
      std::array<char, NameField::kLength + 1> where = where_name.trimmed_c_text();
      TaskId& tid = out.tids[static_cast<std::size_t>(k - 1)];
      const std::int32_t numt = pvm_spawn(task.data(), nullptr, PvmTaskHost, where.data(), 1, &tid);
      s.info = numt;
      // A request that failed as a whole may leave the position unwritten.
      if (numt < 0) tid = numt;
      numtot += numt;
    }
  } else {
    for (std::int32_t k = 1; k <= nproc; ++k) {
      records::print(records::kTrace,
                     "prmhost(1)= ", placement.hosts[static_cast<std::size_t>(k - 1)]);
    }
    records::flush_all();
    // Per host requests of at most kSpawnRequest tasks, which take their
    // places in the order of the placement. A termination signal is looked
    // for before each: one that the caller holds back (a Python program's
    // Ctrl-C) ends the start there, the tasks started so far to be killed.
    std::vector<TaskId> got;
    int held = 0;
    for (std::size_t h = 0; h < out.hosts.size() && held == 0; ++h) {
      const NameField& name = out.hosts[h].name;
      const auto count = static_cast<std::int32_t>(
          std::count(placement.hosts.begin(), placement.hosts.end(), name));
      if (count == 0 ||
          std::find_if(out.hosts.begin(), out.hosts.begin() + static_cast<std::ptrdiff_t>(h),
                       [&](const VmHost& v) { return v.name == name; }) !=
              out.hosts.begin() + static_cast<std::ptrdiff_t>(h)) {
        continue;
      }
      got.assign(static_cast<std::size_t>(count), 0);
      std::array<char, NameField::kLength + 1> where = name.trimmed_c_text();
      std::int32_t asked = 0;
      while (asked < count) {
        end_if_signalled();
        held = platform::held_termination_signal();
        if (held != 0) break;
        const std::int32_t n = std::min(kSpawnRequest, count - asked);
        TaskId* const first = got.data() + asked;
        const std::int32_t numt =
            pvm_spawn(task.data(), nullptr, PvmTaskHost, where.data(), n, first);
        s.info = numt;
        // A request that failed as a whole may leave the positions unwritten.
        if (numt < 0) std::fill(first, first + n, numt);
        numtot += std::max(numt, 0);
        asked += n;
      }
      std::size_t next = 0;
      for (std::size_t k = 0; k < placement.hosts.size() && next < got.size(); ++k) {
        if (placement.hosts[k] == name) out.tids[k] = got[next++];
      }
    }
    if (held != 0) {
      out.started = static_cast<std::int32_t>(
          std::count_if(out.tids.begin(), out.tids.end(), [](TaskId t) { return t > 0; }));
      protect_pvm_descriptors();
      SpawnFailure failure;
      failure.spawned = true;
      failure.message = "the start was interrupted by " + signal_name(held) +
                        ", held back by the caller: the " + std::to_string(out.started) +
                        " worker tasks started of " + std::to_string(nproc) + " are ended";
      return failure;
    }
  }
  out.started = static_cast<std::int32_t>(
      std::count_if(out.tids.begin(), out.tids.end(), [](TaskId t) { return t > 0; }));
  // The process is enrolled now: no child of it may keep it in the
  // virtual machine (vm/private_vm.h).
  protect_pvm_descriptors();

  if (numtot < nproc) {
    records::print(records::kTrace, "trouble spawning ", exec);
    records::print(records::kTrace, " Check tids for error code");
    records::flush_all();
    SpawnFailure failure;
    failure.spawned = true;
    failure.message = spawn_failure_text(program, out, failure.nowhere);
    failure.code = failure.nowhere ? StatusCode::program_not_found : StatusCode::spawn_failed;
    return failure;
  }
  return std::nullopt;
}

namespace {

// x_sp_c's spawn: the group registered, the process's rotation set.
std::optional<SpawnFailure> spawn_group(const NameField& exec, std::int32_t nproc,
                                        std::int32_t strt, std::int32_t shft,
                                        const ProgramField& program, TidArray& tids) {
  State& s = state();
  SpawnedTasks spawned;
  std::optional<SpawnFailure> failure =
      spawn_tasks(exec, program, nproc, strt, shft, SpawnLimits{true, 0}, spawned);
  s.program = program;
  for (std::size_t k = 0; k < spawned.tids.size() && k < tids.values.size(); ++k) {
    tids[static_cast<int>(k)] = spawned.tids[k];
  }
  if (failure) return failure;
  add2p_info(exec, nproc, tids);
  s.vm_hosts = spawned.hosts;
  // A task that replaces a lost one goes where the next task would have gone.
  s.rotation.hosts = spawned.placement.next;
  s.rotation.shift = shft;
  s.rotation.shunned.clear();
  return std::nullopt;
}

}  // namespace

void x_sp_c(const NameField& exec, std::int32_t nproc, std::int32_t strt, std::int32_t shft,
            const std::optional<ProgramField>& program) {
  TidArray tids;
  const std::optional<SpawnFailure> failure = spawn_group(
      exec, nproc, strt, shft, program ? *program : ProgramField::from(exec.trimmed()), tids);
  if (!failure) return;
  if (!failure->spawned) stop(kErrorExit);
  say(failure->message);
  shutdown(nproc, tids, failure->nowhere ? kUsageExit : kErrorExit);
}

void shutdown(std::int32_t nproc, const TidArray& tids) {
  shutdown(nproc, tids, kErrorExit);
}

void shutdown(std::int32_t nproc, const TidArray& tids, std::int32_t status) {
  State& s = state();
  if (nproc > kMaxTids) records::print(records::kTrace, "ERROR shutdown: more than 33 tasks");
  // kill_tasks passes over an error code in the place of a task that never
  // started.
  kill_tasks({tids.data(), static_cast<std::size_t>(std::clamp(nproc, 0, kMaxTids))});
  forget_sends();
  // A private virtual machine is halted at the exit, through this task.
  if (!private_vm_running()) s.info = pvm_exit();
  stop(status);
}

}  // namespace communicate
