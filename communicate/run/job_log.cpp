// The job log of a pool (run/job_log.h).
#include "run/job_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "communicate/communicate.h"
#include "platform/files.h"

namespace communicate {
namespace {

// The word of an outcome in the job log.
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
    case JobOutcome::interrupted:
      return "interrupted";
    case JobOutcome::failed:
      return "failed";
    case JobOutcome::cancelled:
      return "cancelled";
  }
  return "?";
}

}  // namespace

Status JobLog::failed(std::string_view what, int error) const {
  return {StatusCode::file_failed, std::string(what) + " " + path_ + ": " + std::strerror(error)};
}

// Takes what one line of an earlier part says (a line that does not read
// is passed over: the log is for people, and the run goes on without it).
void JobLog::take_past_line(const std::string& line, std::int32_t& runs) {
  char host[256];
  char outcome[32];
  long long job = 0;
  int member = 0, tid = 0, attempt = 0, evaluation = 0, run = 0;
  double start = 0.0, runtime = 0.0;
  if (std::sscanf(line.c_str(), "%lld\t%d\t%d\t%255[^\t]\t%lf\t%lf\t%d\t%31[^\t]\t%d\t%d", &job,
                  &member, &tid, host, &start, &runtime, &attempt, outcome, &evaluation,
                  &run) != 10) {
    return;
  }
  std::int32_t& most = attempts_[{evaluation, static_cast<std::int64_t>(job)}];
  most = std::max(most, attempt);
  evaluations_.insert(evaluation);
  if (std::string_view(outcome) == "interrupted") interrupted_.insert(evaluation);
  runs = std::max(runs, run);
}

// Opens the job log of an earlier part of the run for appending, cut after
// its last whole line, and reads what its lines say; false when it is not a
// job log (missing, not a plain file, another header), which is then
// created anew. It is read a block at a time: only what it says of each job
// is kept.
bool JobLog::open_for_appending(Status& status) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  platform::FileHandle file(platform::open_retrying(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!file.valid()) return false;
  const int fd = file.get();
  std::string line;
  std::vector<char> block(65536);
  std::size_t read_total = 0;
  std::size_t whole = 0;  // bytes up to the end of the last whole line
  std::int32_t runs = 0;
  bool header = true;
  for (;;) {
    const ssize_t n = platform::read_retrying(fd, block.data(), block.size());
    if (n < 0) return false;
    if (n == 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const char c = block[i];
      ++read_total;
      if (c != '\n') {
        if (line.size() < 4096) line += c;
        continue;
      }
      line += c;
      if (header) {
        if (line != kJobLogHeader) {
          return false;
        }
        header = false;
      } else {
        take_past_line(line, runs);
      }
      whole = read_total;
      line.clear();
    }
  }
  if (header) return false;
  run_ = runs + 1;
  if (whole < read_total && ::ftruncate(fd, static_cast<off_t>(whole)) != 0) {
    status = failed("cannot write the job log", errno);
    return true;
  }
  fd_ = std::move(file);
  return true;
}

Status JobLog::open(std::string_view path, bool resume) {
  static_cast<void>(close());
  path_ = std::string(path);
  run_ = 1;
  attempts_.clear();
  evaluations_.clear();
  interrupted_.clear();
  Status status;
  if (resume && open_for_appending(status)) return status;
  // A job log of an earlier run that is a plain file of its own is replaced
  // by a new file rather than cut in place (platform/files.h). A FIFO waits
  // for its reader, as long as no termination signal comes.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    fd_ = platform::FileHandle(
        platform::open_interruptible(path_.c_str(), O_WRONLY | O_CLOEXEC, 0, termination_pending));
    if (!fd_.valid() && errno == EINTR) end_if_signalled();
  } else {
    fd_ = platform::FileHandle(platform::open_rewritten(path_.c_str()));
  }
  if (!fd_.valid()) return failed("cannot create the job log", errno);
  if (const int error = platform::write_all(fd_.get(), kJobLogHeader)) {
    return failed("cannot write the job log", error);
  }
  return {};
}

Status JobLog::attempt(std::int32_t evaluation, std::int64_t job, std::int32_t member, TaskId tid,
                       std::int32_t attempt, JobOutcome outcome, const AttemptRecord& record) {
  if (!fd_.valid()) return {};
  char line[384];
  const std::string_view word = outcome_word(outcome);
  const auto past = attempts_.find({evaluation, job});
  const std::int32_t counted = attempt + (past != attempts_.end() ? past->second : 0);
  const int n =
      std::snprintf(line, sizeof line, "%lld\t%d\t%d\t%.*s\t%.3f\t%.3f\t%d\t%.*s\t%d\t%d\n",
                    static_cast<long long>(job), member, tid, static_cast<int>(record.host.size()),
                    record.host.data(), record.start_unix, record.run_time, counted,
                    static_cast<int>(word.size()), word.data(), evaluation, run_);
  const std::size_t size = std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof line - 1);
  if (const int error = platform::write_all(fd_.get(), std::string_view(line, size))) {
    return failed("cannot write the job log", error);
  }
  return {};
}

Status JobLog::close() {
  if (const int error = fd_.close(); error != 0) return failed("cannot write the job log", error);
  return {};
}

}  // namespace communicate
