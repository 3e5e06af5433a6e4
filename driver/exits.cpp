#include "driver/exits.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "communicate/communicate.h"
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

namespace {

[[noreturn]] void end_with_message(std::string_view text, int status) {
  communicate::end_if_signalled();
  records::close_all();
  warn(text);
  std::exit(status);
}

}  // namespace

void refuse_run(std::string_view text) {
  end_with_message(text, kRefusedExit);
}

void stop_run(std::string_view text) {
  static_assert(kStoppedExit == communicate::kErrorExit);
  if (text.empty()) communicate::stop(kStoppedExit);
  end_with_message(text, kStoppedExit);
}

void stop_evaluation(const communicate::Status& status) {
  using communicate::StatusCode;
  // The job queue's ERROR records have always gone to standard output (the
  // pool writes them there: queue_records), and the stop says where to look
  // for them; the other errors are said here.
  const StatusCode code = status.code();
  const bool record = code == StatusCode::bad_result || code == StatusCode::job_lost ||
                      code == StatusCode::no_worker_left || code == StatusCode::receive_failed;
  stop_run(record ? std::string_view() : std::string_view(status.message()));
}

}  // namespace driver
