// Replacing a lost member by a new task (internal/respawn.h).
#include "internal/respawn.h"

#include <pvm3.h>

#include <array>
#include <string_view>

#include "internal/master_side.h"
#include "internal/messages.h"
#include "internal/placement.h"
#include "internal/receive.h"
#include "internal/state.h"
#include "records/channels.h"

namespace communicate {
namespace {

bool shunned(TaskId host) {
  const SpawnRotation& r = state().rotation;
  for (std::int32_t k = 1; k <= r.nshunned; ++k) {
    if (r.shunned[k] == host) return true;
  }
  return false;
}

// The daemon of the host named `name` in the virtual machine now, or 0.
TaskId daemon_of(const NameField& name, const pvmhostinfo* hosts, int nhost) {
  for (int i = 0; i < nhost; ++i) {
    const char* hi_name = hosts[i].hi_name;
    if (hi_name != nullptr && NameField::from(hi_name) == name) return hosts[i].hi_tid;
  }
  return 0;
}

// Starts one task of State::program on `host`; its task id, or the PVM
// error code.
TaskId spawn_on(const NameField& host) {
  State& s = state();
  std::array<char, ProgramField::kLength + 1> task = s.program.trimmed_c_text();
  std::array<char, NameField::kLength + 1> where = host.trimmed_c_text();
  TaskId tid = 0;
  const int started = pvm_spawn(task.data(), nullptr, PvmTaskHost, where.data(), 1, &tid);
  s.info = started;
  // A task that did not start has the error code in its place.
  return started < 0 ? started : tid;
}

// Passes over the host whose daemon is `host` from now on.
void shun(TaskId host) {
  SpawnRotation& r = state().rotation;
  if (host <= 0 || shunned(host) || r.nshunned >= kMaxHosts) return;
  r.shunned[++r.nshunned] = host;
}

}  // namespace

void shun_host_of(TaskId tid) {
  shun(pvm_tidtohost(tid));
}

std::optional<Replacement> replace_member(procinfo& group, std::int32_t member,
                                          std::int32_t tids_tag) {
  State& s = state();
  SpawnRotation& r = s.rotation;
  int nhost = 0;
  int narch = 0;
  pvmhostinfo* hosts = nullptr;
  if (pvm_config(&nhost, &narch, &hosts) < 0 || hosts == nullptr) return std::nullopt;
  for (std::int32_t i = 1; i <= r.nhost; ++i) {
    const NameField host = r.hosts[i];
    const TaskId daemon = daemon_of(host, hosts, nhost);
    if (daemon == 0 || shunned(daemon)) continue;
    const TaskId tid = spawn_on(host);
    if (tid <= 0) {
      records::print(records::kTrace, "REPLACEMENT failed, member", member, " host ",
                     host.trimmed(), " info=", tid);
      shun(daemon);
      continue;
    }
    rotate_hosts(r.hosts, r.nhost, (i - 1) + r.shift);
    const TaskId old = group.tids[member];
    group.tids[member] = tid;
    if (send_message(task_id_list(group), tid, tids_tag) < 0) {
      records::print(records::kTrace, "REPLACEMENT failed, member", member, " host ",
                     host.trimmed(), " info=", s.info);
      end_task(tid);
      group.tids[member] = old;
      return std::nullopt;
    }
    watch_tasks({&tid, 1});
    ++s.replacements;
    records::print(records::kTrace, "REPLACED member", member, " task", old, " by", tid, " on ",
                   host.trimmed());
    return Replacement{tid, host};
  }
  return std::nullopt;
}

}  // namespace communicate
