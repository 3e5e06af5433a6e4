/*
 * Turns each StatusCode into the text of its enumerator's own name; a value that names no
 * enumerator gives "?".
 */
#include "communicate/status.h"

namespace communicate {

// Each case returns a string literal, so the view stays valid for the whole run. The switch has no
// default, so a compiler that warns on unhandled enumerators points at any code added to the enum
// but not here.
std::string_view status_name(StatusCode code) {
  switch (code) {
    case StatusCode::ok:
      return "ok";
    case StatusCode::bad_settings:
      return "bad_settings";
    case StatusCode::busy:
      return "busy";
    case StatusCode::no_daemon:
      return "no_daemon";
    case StatusCode::spawn_failed:
      return "spawn_failed";
    case StatusCode::does_not_fit:
      return "does_not_fit";
    case StatusCode::journal_refused:
      return "journal_refused";
    case StatusCode::file_failed:
      return "file_failed";
    case StatusCode::job_lost:
      return "job_lost";
    case StatusCode::no_worker_left:
      return "no_worker_left";
    case StatusCode::bad_result:
      return "bad_result";
    case StatusCode::receive_failed:
      return "receive_failed";
    case StatusCode::stopped:
      return "stopped";
    case StatusCode::program_not_found:
      return "program_not_found";
    case StatusCode::not_open:
      return "not_open";
    case StatusCode::root_not_allowed:
      return "root_not_allowed";
    case StatusCode::worker_environment:
      return "worker_environment";
    case StatusCode::vm_failed:
      return "vm_failed";
    case StatusCode::host_full:
      return "host_full";
    case StatusCode::timeout:
      return "timeout";
    case StatusCode::idle:
      return "idle";
    case StatusCode::unknown_job:
      return "unknown_job";
    case StatusCode::status_page_refused:
      return "status_page_refused";
  }
  // Reached only by a value cast into StatusCode that matches none of the cases above.
  return "?";
}

}  // namespace communicate
