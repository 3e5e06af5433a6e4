// Internal: the descriptors libpvm3 holds, kept from child processes
// (pvm_descriptors.cpp).
#pragma once

namespace communicate {

// Makes the descriptors libpvm3 holds now (the daemon's socket, direct
// routes to other tasks) close-on-exec, and closes them in the child of a
// fork, so that no child process keeps this task in the virtual machine.
// Cheap when nothing changed; to be called after enrolment and after a
// message has come (libpvm3 opens a direct route as another task asks).
void protect_pvm_descriptors();

// Forgets the descriptors of a connection that has ended (pvm_exit, a
// halted virtual machine).
void forget_pvm_descriptors();

}  // namespace communicate
