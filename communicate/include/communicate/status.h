// The outcome of a call of the library where the master-worker contract
// does not fix the convention: the pool, the virtual machine and the run's
// files all answer with a Status, ok or what went wrong with a sentence
// for people. The codes are those of communicate/pool_constants.h
// (COMM_POOL_*), which the C interface returns and the Fortran module has
// as pool_*.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "communicate/pool_constants.h"

namespace communicate {

enum class StatusCode : std::int32_t {
  ok = COMM_POOL_OK,
  bad_settings = COMM_POOL_BAD_SETTINGS,
  busy = COMM_POOL_BUSY,
  no_daemon = COMM_POOL_NO_DAEMON,
  spawn_failed = COMM_POOL_SPAWN_FAILED,
  does_not_fit = COMM_POOL_DOES_NOT_FIT,
  journal_refused = COMM_POOL_JOURNAL_REFUSED,
  file_failed = COMM_POOL_FILE_FAILED,
  job_lost = COMM_POOL_JOB_LOST,
  no_worker_left = COMM_POOL_NO_WORKER_LEFT,
  bad_result = COMM_POOL_BAD_RESULT,
  receive_failed = COMM_POOL_RECEIVE_FAILED,
  stopped = COMM_POOL_STOPPED,
  program_not_found = COMM_POOL_PROGRAM_NOT_FOUND,
  not_open = COMM_POOL_NOT_OPEN,
  root_not_allowed = COMM_POOL_ROOT_NOT_ALLOWED,
  worker_environment = COMM_POOL_WORKER_ENVIRONMENT,
  vm_failed = COMM_POOL_VM_FAILED,
  host_full = COMM_POOL_HOST_FULL,
  timeout = COMM_POOL_TIMEOUT,
  idle = COMM_POOL_IDLE,
  unknown_job = COMM_POOL_UNKNOWN_JOB,
  status_page_refused = COMM_POOL_STATUS_PAGE_REFUSED,
};

// The name of a code as the C++ enumerator spells it ("job_lost"); "?" for
// a value that is no code.
std::string_view status_name(StatusCode code);

class Status {
 public:
  Status() = default;
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == StatusCode::ok; }
  explicit operator bool() const { return ok(); }
  StatusCode code() const { return code_; }
  // What went wrong, one sentence without a line end; empty when ok.
  const std::string& message() const { return message_; }
  std::string_view name() const { return status_name(code_); }

 private:
  StatusCode code_ = StatusCode::ok;
  std::string message_;
};

}  // namespace communicate
