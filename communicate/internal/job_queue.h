// Internal: the job queue of x_cque_c on the job engine (internal/farm.h):
// jobs 1 .. ipsz of r8_frm_p handed to the members of a group, their
// results filed in r8_frm_c, as x_cque_c describes (communicate.h and
// queue.cpp).
//
// run_job_queue never ends the process for what goes wrong in the run: it
// returns the fault that holds the ERROR record x_cque_c prints on standard
// output and a sentence for people, and leaves the group's members as they
// are (the caller kills them). A termination signal still ends the process
// at the engine's waits (guard_master).
#pragma once

#include <cstdint>

#include "communicate/communicate.h"
#include "internal/farm.h"
#include "internal/respawn.h"

namespace communicate {

// What a run of the queue hears of its attempts, besides the hooks.
class QueueListener {
 public:
  virtual ~QueueListener() = default;
  virtual void started(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt) = 0;
  virtual bool ended(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt,
                     JobOutcome outcome) = 0;
  virtual void replaced(std::int32_t member, TaskId tid, const NameField& host) = 0;
  virtual bool tick() = 0;
  virtual std::int32_t tick_ms() = 0;
  virtual const std::string& problem() = 0;
};

// One run of the queue.
struct QueueRun {
  procinfo* group = nullptr;
  std::int32_t msgtype = 0;
  std::int32_t ipsz = 0;
  FarmPolicy policy;
  std::int32_t tids_tag = kTidsTag;       // of the list a replacement gets
  std::int32_t* replacements = nullptr;   // members replaced so far (the policy's limit)
  SpawnRotation* rotation = nullptr;      // where replacements go
  const ProgramField* program = nullptr;  // what they run
  QueueListener* listener = nullptr;      // none: the hooks of queue_hooks() hear instead
};

// Runs the queue over jobs 1 .. ipsz with the marks of State::filed_before.
// A `farm` that holds members already (`members_kept`) goes on with them
// as they are; else it takes the group's members afresh.
FarmFault run_job_queue(Farm& farm, const QueueRun& run, bool members_kept);

}  // namespace communicate
