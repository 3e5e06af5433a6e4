// The process-group registry: the table p_info of process groups (a name
// and the task ids of its members, entries 1 .. 50) and the task's own
// identity. Groups are addressed by their 30-character name; two names are
// equal only when all 30 characters are. A lookup that finds nothing and a
// registration into a full table each write one "ERROR ..." record on
// channel 1; a registration that cannot be stored stops the process.
#pragma once

#include <cstdint>
#include <optional>

#include "communicate/types.h"

namespace communicate {

// One process group: a name and the task ids of its members.
struct procinfo {
  NameField exec;           // the group's name
  std::int32_t status = 0;  // 0 free, 1 in use
  std::int32_t nproc = 0;   // number of members
  TidArray tids;            // members in positions 0 .. nproc-1
};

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
// Entry k (1 .. 50) of the table, as it stands.
const procinfo& p_info(std::int32_t k);

}  // namespace communicate
