/*
 * Reports problems on standard error and ends the master run. warn writes a "master: " line after
 * closing any progress line. refuse_run exits with the usage-error code, while stop_run first
 * kills the worker tasks; both close every record channel before exiting. write_or_stop chooses
 * between them by the run's stage.
 */
#include "driver/run_stop.h"

#include <pvm3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "communicate/communicate.h"
#include "driver/options.h"
#include "driver/run_watch.h"
#include "records/channels.h"

namespace driver {

std::string file_problem(std::string_view what, std::string_view path, int error) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(error);
  return text;
}

void warn(std::string_view text) {
  end_progress_line();
  std::string line = "master: ";
  line += text;
  line += '\n';
  std::size_t at = 0;
  while (at < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
    // A failed or empty write drops the rest of the message rather than retrying.
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
}

void refuse_run(std::string_view text) {
  warn(text);
  records::close_all();
  std::exit(kUsageErrorExit);
}

void stop_run(std::string_view text) {
  warn(text);
  communicate::State& s = communicate::state();
  using Table = decltype(s.p_info);
  for (int g = Table::first(); g <= Table::last(); ++g) {
    const communicate::procinfo& group = s.p_info[g];
    // Only groups with status 1 running the worker program are killed, and none at all while ifst
    // is nonzero.
    if (s.ifst != 0 || group.status != 1 || !(group.exec == communicate::kWorkerProgram)) continue;
    for (std::int32_t i = 0; i < group.nproc; ++i) s.info = pvm_kill(group.tids[i]);
  }
  records::close_all();
  std::exit(communicate::kErrorExit);
}

void write_or_stop(int fd, std::string_view text, std::string_view what, std::string_view path,
                   Stage stage) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string problem =
          file_problem("cannot write the " + std::string(what), path, n < 0 ? errno : ENOSPC);
      if (stage == Stage::before_workers) refuse_run(problem);
      stop_run(problem);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace driver
