// Internal to the communicate library: direct task-to-task links
// (PvmRouteDirect) and the socket files they leave in PVM_TMP.
//
// With the direct route a master's messages to a worker, and the worker's
// results, travel over a socket of their own instead of through the two
// daemons. libpvm3 opens a link on the first send to a task: on the same
// host a Unix-domain socket on each side, bound to a file
// PVM_TMP/pvmtmp<pid>.<n> of its process, which libpvm3 removes only when
// the link ends in an orderly way (pvm_exit, an end of file read) and never
// when the process simply exits; a later process with the same pid then
// cannot bind that name, and its links silently go through the daemons.
//
// The master alone asks for direct links: a worker keeps PVM's default,
// which accepts a link that its master asks for (both sides asking can
// cross their requests and hang). Three faults of the route are handled
// here and in receive.cpp:
// - a worker's parent's last messages (the stop notice) and the daemon's
//   report of the parent's end travel apart, so the report may be read
//   first: a worker takes a message of its parent that has arrived before
//   it believes such a report (receive_from_parent);
// - a write to a link whose peer has ended raises SIGPIPE: a master that
//   asks for direct links, and every worker, ignore it (libpvm3 then sends
//   through the daemon, and an output that fails is a failed channel);
// - the socket files: a process removes its own when it exits, and a
//   master that asks for direct links first removes those that no open
//   socket is bound to (route.cpp: read from /proc, not from the pid in
//   the name, which may be of another pid namespace).
#pragma once

#include <cstdint>
#include <string>

namespace communicate {

// Asks libpvm3 for direct links to every task this process sends to from
// now on: removes the stale socket files of PVM_TMP first
// (remove_stale_link_files), ignores SIGPIPE, and removes the own socket
// files when the process exits. Once per process; later calls do nothing.
// Returns libpvm3's status (< 0: the route stays the daemon's).
std::int32_t ask_direct_route();

// True once ask_direct_route() has set the route.
bool direct_route_asked();

// Removes this process's socket files (the paths its open sockets are bound
// to, pvmtmp<...>) when the process exits.
void remove_own_link_files_at_exit();

// The worker's side of the links a master may ask for: SIGPIPE ignored and
// the own socket files removed at exit. Called by myinit and x_rtids_p (a
// worker may start with either); once per process.
void accept_links_as_worker();

// Removes the socket files pvmtmp<...> of PVM_TMP of this user that no open
// socket is bound to any more (their processes have ended), never the
// daemon's; returns how many were removed.
std::int32_t remove_stale_link_files();

// The directory libpvm3 uses for its files: PVM_TMP, else /tmp.
std::string pvm_tmp_directory();

}  // namespace communicate
