#include "driver/job_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "driver/run_stop.h"
#include "platform/files.h"

namespace driver {
namespace {

struct JobLog {
  int fd = -1;
  std::string path;  // set once, when the run begins
};

JobLog& job_log() {
  static JobLog log;
  return log;
}

constexpr std::string_view kJobLog = "job log";

// Opens the job log `path` of an earlier part of the run for appending,
// cut after its last whole line; false when it is not a job log (missing,
// not a plain file, another header), which is then created anew.
bool open_for_appending(JobLog& log, const char* path) {
  const int fd = platform::open_retrying(path, O_RDWR | O_APPEND | O_CLOEXEC);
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
    const int error = errno;
    ::close(fd);
    refuse_run(file_problem("cannot write the job log", log.path, error));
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

void open_job_log(const char* path, bool resume) {
  JobLog& log = job_log();
  log.path = path;
  if (resume && open_for_appending(log, path)) return;
  // A job log of an earlier run that is a plain file of its own is replaced
  // by a new file rather than cut in place (platform/files.h).
  log.fd = platform::open_rewritten(path);
  if (log.fd < 0) refuse_run(file_problem("cannot create the job log", log.path, errno));
  write_or_stop(log.fd, kJobLogHeader, kJobLog, log.path, Stage::before_workers);
}

void log_attempt(std::int32_t job, std::int32_t member, TaskId tid, std::int32_t attempt,
                 JobOutcome outcome, const AttemptRecord& record) {
  JobLog& log = job_log();
  if (log.fd < 0) return;
  char line[256];
  const std::string_view word = outcome_word(outcome);
  const int n =
      std::snprintf(line, sizeof line, "%d\t%d\t%d\t%.*s\t%.3f\t%.3f\t%d\t%.*s\n", job, member, tid,
                    static_cast<int>(record.host.size()), record.host.data(), record.start_unix,
                    record.run_time, attempt, static_cast<int>(word.size()), word.data());
  write_or_stop(log.fd, std::string_view(line, static_cast<std::size_t>(std::max(n, 0))), kJobLog,
                log.path, Stage::with_workers);
}

void close_job_log() {
  JobLog& log = job_log();
  if (log.fd < 0) return;
  const int fd = log.fd;
  log.fd = -1;
  if (::close(fd) != 0 && errno != EINTR)
    stop_run(file_problem("cannot write the job log", log.path, errno));
}

}  // namespace driver
