// Internal: where the tasks of one spawn go.
//
// The host list of the virtual machine is rotated so that it starts at the
// own host (the first configured name whose leading characters match the own
// name over the shorter of the two trimmed lengths), then left by `strt`
// positions; each task goes to the first entry, and the list is rotated left
// by `shft` after every task. Pure functions: no PVM, no records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "communicate/communicate.h"

namespace communicate {

struct Placement {
  std::optional<std::int32_t> own;  // position (from 1) of the own host in the configuration
  std::vector<NameField> hosts;     // host of task k (from 1) at k - 1
  std::vector<NameField> next;      // the list as turned after the last task
};

// Position (from 1) of the first of the configured hosts that matches `mycomp`.
std::optional<std::int32_t> own_host(const NameField& mycomp, std::span<const NameField> hosts);

// Rotates the list left by `by` positions (right when negative).
void rotate_hosts(std::vector<NameField>& list, std::int64_t by);

// The placement of `nproc` tasks (none when nproc <= 0) over at least one
// host. Requires shft >= 0 when nproc > 0.
Placement place_tasks(const NameField& mycomp, std::span<const NameField> hosts, std::int32_t strt,
                      std::int32_t shft, std::int32_t nproc);

}  // namespace communicate
