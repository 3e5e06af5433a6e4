#include "driver/exits.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "communicate/communicate.h"
#include "driver/options.h"
#include "platform/files.h"
#include "records/channels.h"

namespace driver {

void warn(std::string_view text) {
  std::string line = "master: ";
  line += text;
  line += '\n';
  // Standard error is for people: a message that cannot be written there
  // has nowhere else to go.
  static_cast<void>(platform::write_all(STDERR_FILENO, line));
}

void refuse_run(std::string_view text) {
  warn(text);
  records::close_all();
  std::exit(kUsageErrorExit);
}

void stop_run(std::string_view text) {
  warn(text);
  records::close_all();
  std::exit(communicate::kErrorExit);
}

void stop_evaluation(const communicate::Status& status) {
  using communicate::StatusCode;
  // The job queue's ERROR records have always gone to standard output (the
  // pool writes them there: queue_records), and the stop says where to look
  // for them; the other errors are said here.
  const StatusCode code = status.code();
  const bool record = code == StatusCode::bad_result || code == StatusCode::job_lost ||
                      code == StatusCode::no_worker_left || code == StatusCode::receive_failed;
  if (!record) stop_run(status.message());
  communicate::stop(communicate::kErrorExit);
}

}  // namespace driver
