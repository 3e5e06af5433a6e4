#include "records/channels.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/files.h"
#include "platform/signals.h"

namespace records {
namespace {

// The sink: every channel's descriptor and state, the buffer of channel 6
// and the formatting buffer, all of fixed size except the formatting buffer,
// which grows to the longest record once.
//
// The one Sink is a static object, so it is all zeros before its constructor
// runs. The two large buffers are left at that: given an initializer, the
// constructor would write every one of their pages at the start of every
// master and worker, pages most of them never use.
struct Sink {
  std::array<int, kChannelCount> fd;                      // -1: not open
  std::array<bool, kChannelCount> failed{};               // no more records after a failure
  std::array<std::array<char, 256>, kChannelCount> path;  // the opened file's path
  std::array<char, kStandardOutputBuffer> out;            // records held for channel 6
  std::size_t held = 0;                                   // bytes of `out` in use
  bool flush_at_exit = false;                             // the exit-time flush is registered
  bool exiting = false;                                   // the exit-time flush runs
  FailureAction action = nullptr;
  std::optional<ChannelFailure> failure;  // the first failure
  std::string scratch;                    // one record, formatted
  Sink() {
    fd.fill(-1);
    scratch.reserve(4096);
  }
};

Sink& sink() {
  static Sink s;
  return s;
}

std::size_t checked_index(Channel channel) {
  if (channel.number < 0 || channel.number >= kChannelCount) {
    std::fprintf(stderr, "records: output channel %d is outside 0..%d\n", channel.number,
                 kChannelCount - 1);
    std::abort();
  }
  return static_cast<std::size_t>(channel.number);
}

// Copies `text` into a fixed field, NUL-terminated, cut at the field's end.
void copy_cut(std::array<char, 256>& field, std::string_view text) {
  const std::size_t n = std::min(text.size(), field.size() - 1);
  std::memcpy(field.data(), text.data(), n);
  field[n] = '\0';
}

// The file a channel writes to, for messages.
void file_of(Channel channel, std::array<char, 256>& field) {
  const std::size_t i = checked_index(channel);
  if (sink().fd[i] >= 0) {
    field = sink().path[i];
  } else if (channel == kStdout) {
    copy_cut(field, "standard output");
  } else {
    std::snprintf(field.data(), field.size(), "fort.%d", channel.number);
  }
}

// Records the failure of `channel` (on the file `named`, when given, else
// the one the channel writes to) and hands the first one of the process to
// the failure action. The channel takes no more records.
void fail(Channel channel, int error, bool opening, const std::array<char, 256>* named = nullptr) {
  Sink& s = sink();
  const std::size_t i = checked_index(channel);
  if (s.failed[i]) return;
  s.failed[i] = true;
  if (channel == kStdout) s.held = 0;
  if (s.failure) return;  // only the first failure is acted on
  ChannelFailure f;
  f.channel = channel;
  f.error = error == 0 ? EIO : error;
  f.opening = opening;
  f.at_exit = s.exiting;
  if (named != nullptr) {
    f.file = *named;
  } else {
    file_of(channel, f.file);
  }
  s.failure = f;
  if (s.action != nullptr) {
    s.action(f);
    return;
  }
  const std::string message =
      std::string(program_invocation_short_name) + ": " + describe(f) + "\n";
  std::fwrite(message.data(), 1, message.size(), stderr);
  close_all();
  if (f.at_exit) std::_Exit(1);
  std::exit(1);
}

// The descriptor records on `channel` go to, creating fort.<n> on first use;
// -1 after a failure.
int descriptor(Channel channel) {
  Sink& s = sink();
  const std::size_t i = checked_index(channel);
  if (s.failed[i]) return -1;
  int& fd = s.fd[i];
  if (fd >= 0) return fd;
  if (channel == kStdout) return STDOUT_FILENO;
  std::array<char, 256> name{};
  file_of(channel, name);
  fd = platform::open_rewritten(name.data());
  if (fd < 0) {
    fail(channel, errno, true);
    return -1;
  }
  s.path[i] = name;
  return fd;
}

// After a write to a regular file failed part of the way through `text`,
// takes the end of the last record it holds back out of the file, so that
// the file ends with a whole record (`unwritten` is what did not get there).
void drop_torn_record(int fd, std::string_view text, std::string_view unwritten) {
  const std::size_t written = text.size() - unwritten.size();
  const std::size_t last_line_end = text.substr(0, written).rfind('\n');
  const std::size_t torn =
      last_line_end == std::string_view::npos ? written : written - last_line_end - 1;
  struct stat file {};
  if (torn == 0 || ::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) return;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) return;
  if (::ftruncate(fd, end - static_cast<off_t>(torn)) == 0) {
    ::lseek(fd, end - static_cast<off_t>(torn), SEEK_SET);
  }
}

// Writes `text` on `channel` now. A file the channel creates for this
// record is created and given it with termination signals held back: a
// file written anew by every task that writes there (a worker's fort.99)
// is never left empty by a kill between the two, an earlier task's record
// gone with it.
void write_now(Channel channel, std::string_view text) {
  std::optional<platform::HeldTerminationSignals> held;
  if (channel != kStdout && sink().fd[checked_index(channel)] < 0) held.emplace();
  const int fd = descriptor(channel);
  if (fd < 0) return;
  std::string_view unwritten = text;
  if (const int error = platform::write_rest(fd, unwritten); error != 0) {
    drop_torn_record(fd, text, unwritten);
    held.reset();
    fail(channel, error, false);
  }
}

// Flushes channel 6 when the process ends without close_all().
void flush_at_exit() {
  sink().exiting = true;
  flush_all();
}

// Hands the records held for channel 6 to the operating system.
void flush_held() {
  Sink& s = sink();
  if (s.held == 0) return;
  const std::size_t n = s.held;
  s.held = 0;
  write_now(kStdout, {s.out.data(), n});
}

// Text printed through C stdio on standard output goes out before what
// follows it.
void push_out_stdio() {
  if (__fpending(stdout) == 0) return;
  flush_held();
  std::fflush(stdout);
}

// Adds `text` to the records held for channel 6.
void hold(std::string_view text) {
  Sink& s = sink();
  if (s.failed[checked_index(kStdout)]) return;
  push_out_stdio();
  if (text.size() > s.out.size() - s.held) {
    flush_held();
    if (text.size() > s.out.size()) return write_now(kStdout, text);
  }
  if (!s.flush_at_exit) {
    s.flush_at_exit = true;
    std::atexit(flush_at_exit);
  }
  std::memcpy(s.out.data() + s.held, text.data(), text.size());
  s.held += text.size();
}

void emit(Channel channel, std::string_view text) {
  if (channel == kStdout) {
    hold(text);
  } else {
    write_now(channel, text);
  }
}

// Closes the descriptor of channel `i`; a failed close is a failed write.
void close_descriptor(std::size_t i) {
  int& fd = sink().fd[i];
  if (fd < 0) return;
  const Channel channel{static_cast<int>(i)};
  std::array<char, 256> name{};
  file_of(channel, name);  // while the channel still names its file
  platform::FileHandle closing(fd);
  fd = -1;
  if (const int error = closing.close(); error != 0) fail(channel, error, false, &name);
}

}  // namespace

std::string_view ChannelFailure::file_name() const {
  return {file.data()};
}

std::string describe(const ChannelFailure& failure) {
  return std::string(failure.opening ? "cannot create " : "cannot write ") +
         std::string(failure.file_name()) + " (channel " + std::to_string(failure.channel.number) +
         "): " + std::strerror(failure.error);
}

void write_list(Channel channel, std::span<const Item> items) {
  std::string& out = sink().scratch;
  out.clear();
  append_list_record(out, items);
  emit(channel, out);
}

void write_index_line(Channel channel, std::span<const std::int32_t, kIndexValues> values) {
  std::string& out = sink().scratch;
  out.clear();
  append_index_line(out, values);
  emit(channel, out);
}

void write_text(Channel channel, std::string_view text) {
  emit(channel, text);
}

int open_channel(Channel channel, const char* path) {
  close_channel(channel);
  const int fd = platform::open_rewritten(path);
  if (fd < 0) return errno == 0 ? EIO : errno;
  const std::size_t i = checked_index(channel);
  sink().fd[i] = fd;
  sink().failed[i] = false;
  copy_cut(sink().path[i], path);
  return 0;
}

void close_channel(Channel channel) {
  const std::size_t i = checked_index(channel);
  if (channel == kStdout) flush_held();
  close_descriptor(i);
}

void flush_all() {
  push_out_stdio();
  flush_held();
  std::fflush(nullptr);
}

void flush_before_wait() {
  push_out_stdio();
  flush_held();
  if (__fpending(stderr) != 0) std::fflush(stderr);
}

void close_all() {
  flush_all();
  for (std::size_t i = 0; i < sink().fd.size(); ++i) close_descriptor(i);
}

void on_channel_failure(FailureAction action) {
  sink().action = action;
}

std::optional<ChannelFailure> first_failure() {
  return sink().failure;
}

}  // namespace records
