// Internal: the private virtual machine's state for the ways out and the
// pool (private_vm.cpp), the working directory its paths start from, the
// files it reads and the words of its messages (checks.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "communicate/status.h"
#include "communicate/types.h"
#include "communicate/vm.h"

namespace communicate {

// True while this process runs a private virtual machine (start_private_vm).
bool private_vm_running();

// True once this process has reached for a private virtual machine. libpvm3
// keeps the PVM_TMP of its first enrolment for the life of the process:
// a process reaches private virtual machines only (one at a time, each in
// the directory of the first), or only the daemon running for its user.
bool private_vm_started_before();

// Halts the private virtual machine at the close of its last user: its
// other tasks (the workers, told to stop) get up to 5 s to end first, and
// libpvm3 forgets the connection, so that a later start enrols anew.
void release_private_vm();

// Halts the private virtual machine at once, its tasks killed, after a
// start or a preparation that failed; libpvm3 forgets the connection as at
// a release, so that a later start in the process enrols anew.
void abandon_private_vm();

// The text of the file `path`, empty when it cannot be read.
std::string read_text(const std::string& path);

// The working directory; empty, with errno set, when it cannot be had.
std::string working_directory();

// A setting of the virtual machine as a caller names it in its messages.
enum class VmSetting { vm, hostfile, exports };

// "--hostfile FILE" (the master), "the setting hostfile (FILE)" (a pool);
// without `value`, the name alone ("--vm", "the private virtual machine").
std::string setting_words(VmCaller caller, VmSetting setting, std::string_view value = {});

}  // namespace communicate
