// The job log of a pool (internal/job_log.h).
#include "internal/job_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"

namespace communicate {
namespace {

struct JobLog {
  int fd = -1;
  std::string path;
};

JobLog& job_log() {
  static JobLog log;
  return log;
}

PoolStatus failed(std::string_view what, const JobLog& log, int error) {
  return {PoolError::file_failed,
          std::string(what) + " " + log.path + ": " + std::strerror(error), {}};
}

// Opens the job log of an earlier part of the run for appending, cut after
// its last whole line; false when it is not a job log (missing, not a plain
// file, another header), which is then created anew.
bool open_for_appending(JobLog& log, PoolStatus& status) {
  const int fd = platform::open_retrying(log.path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string text;
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && platform::read_all(fd, text);
  if (!read || !text.starts_with(kJobLogHeader)) {
    ::close(fd);
    return false;
  }
  const std::size_t whole = text.rfind('\n') + 1;
  if (whole < text.size() && ::ftruncate(fd, static_cast<off_t>(whole)) != 0) {
    status = failed("cannot write the job log", log, errno);
    ::close(fd);
    return true;
  }
  log.fd = fd;
  return true;
}

}  // namespace

std::string_view outcome_word(JobOutcome outcome) {
  switch (outcome) {
    case JobOutcome::done:
      return "done";
    case JobOutcome::lost:
      return "lost";
    case JobOutcome::late:
      return "late";
    case JobOutcome::timeout:
      return "timeout";
  }
  return "?";
}

PoolStatus job_log_open(std::string_view path, bool resume) {
  static_cast<void>(job_log_close());
  JobLog& log = job_log();
  log.path = std::string(path);
  PoolStatus status;
  if (resume && open_for_appending(log, status)) return status;
  // A job log of an earlier run that is a plain file of its own is replaced
  // by a new file rather than cut in place (platform/files.h).
  log.fd = platform::open_rewritten(log.path.c_str());
  if (log.fd < 0) return failed("cannot create the job log", log, errno);
  if (const int error = platform::write_all(log.fd, kJobLogHeader)) {
    return failed("cannot write the job log", log, error);
  }
  return {};
}

PoolStatus job_log_attempt(std::int32_t evaluation, std::int32_t job, std::int32_t member,
                           TaskId tid, std::int32_t attempt, JobOutcome outcome,
                           const AttemptRecord& record) {
  JobLog& log = job_log();
  if (log.fd < 0) return {};
  char line[320];
  const std::string_view word = outcome_word(outcome);
  const int n = std::snprintf(line, sizeof line, "%d\t%d\t%d\t%.*s\t%.3f\t%.3f\t%d\t%.*s\t%d\n",
                              job, member, tid, static_cast<int>(record.host.size()),
                              record.host.data(), record.start_unix, record.run_time, attempt,
                              static_cast<int>(word.size()), word.data(), evaluation);
  const std::size_t size = std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof line - 1);
  if (const int error = platform::write_all(log.fd, std::string_view(line, size))) {
    return failed("cannot write the job log", log, error);
  }
  return {};
}

PoolStatus job_log_close() {
  JobLog& log = job_log();
  if (log.fd < 0) return {};
  const int fd = log.fd;
  log.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return failed("cannot write the job log", log, errno);
  return {};
}

}  // namespace communicate
