// Numbered output channels and the printing sink.
//
// Channel 6 is standard output. A channel that nothing opened writes to the
// file "fort.<n>" in the working directory, which its first record creates or
// rewrites from its start. open_channel() attaches a channel to a named file
// (created with mode 0666 less the umask, rewritten from its start). Channel
// numbers run from 0 to 99. An earlier file that is a plain file of the
// user's own is rewritten by putting a new file with the same permissions in
// its place (freeing its blocks in place can cost milliseconds); a symbolic
// link, a device or a file with other names is written through and cut.
//
// Every record is formatted in memory, without allocating once the sink's
// buffers have grown to the longest record. Records on every channel but 6
// are handed to the operating system with write(2) as each one ends, so a
// task that is killed keeps every record it printed there. Records on
// channel 6 (and text written with write_text) are collected in the sink's
// buffer of kStandardOutputBuffer bytes and handed over by
// flush_before_wait(), which the communicate library calls before the
// process blocks in a receive, and by flush_all(); close_all() (every stop
// and exit), a full buffer and the end of the process flush it too. Text printed through C stdio on
// standard output keeps its place: it is pushed out ahead of the next record and after the buffer
// at every flush.
//
// Failures. A record that cannot be written in full (any error; EINTR and
// short writes are retried, EAGAIN waits until the descriptor takes more),
// or the fort.<n> file it needs that cannot be created, is a channel failure.
// The first failure of the process goes to the failure action (set with
// on_channel_failure), once: the action says so and ends the process. Without
// an action the sink writes "<program>: <what failed>" on standard error,
// flushes and closes the other channels and exits with status 1. A failed
// channel takes no more records (they are dropped), so a failure is never
// reported once per record. A close(2) that fails counts as a failed write.
// A regular file that took part of a record before a write failed is cut
// back to its last whole record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "format.h"  // beside this file, in the tree and where it is installed

namespace records {

inline constexpr int kChannelCount = 100;                        // channels 0 .. 99
inline constexpr std::size_t kStandardOutputBuffer = 64 * 1024;  // bytes held for channel 6

// A channel number, checked against 0 .. 99 where it is used.
struct Channel {
  int number;
  friend constexpr bool operator==(Channel, Channel) = default;
};

inline constexpr Channel kTrace{1};       // library trace and error records
inline constexpr Channel kStdout{6};      // standard output
inline constexpr Channel kDirErrors{99};  // output-directory failures

// Writes one list record.
void write_list(Channel channel, std::span<const Item> items);

// Writes one list record made of the given items, in order.
template <class... Items>
void print(Channel channel, const Items&... items) {
  const std::array<Item, sizeof...(Items)> list{Item(items)...};
  write_list(channel, list);
}

// Writes one index line of ten integers.
void write_index_line(Channel channel, std::span<const std::int32_t, kIndexValues> values);

// Writes `text` as it is, outside the record layouts (it brings its own line
// end): the "dperrno = " line of the output-directory helper.
void write_text(Channel channel, std::string_view text);

// Opens `channel` on the file `path`, closing whatever it had open first.
// Returns 0 on success, else the errno of the failed open.
int open_channel(Channel channel, const char* path);

// Closes `channel` if it is open on a file; later records go to fort.<n>.
void close_channel(Channel channel);

// Hands everything held for standard output to the operating system: the
// records on channel 6, then what C stdio buffers.
void flush_all();

// Before the process blocks: hands over the records held for channel 6 and
// what C stdio holds for standard output and standard error, and makes no
// call at all when none of them holds anything (the other channels are
// written through). Other C streams are the program's own, flushed at
// flush_all() and at exit: a wait for every job does not walk them all.
void flush_before_wait();

// Flushes and closes every channel, as at the end of the process.
void close_all();

// What failed on a channel.
struct ChannelFailure {
  Channel channel{0};
  int error = 0;                 // errno of the failed write, open or close
  bool opening = false;          // the file could not be created (else a write failed)
  std::array<char, 256> file{};  // "standard output", "fort.<n>" or the opened path (cut)
  bool at_exit = false;  // it came while the process was exiting: end it with _Exit, not exit

  std::string_view file_name() const;
};

// "cannot write <file> (channel <n>): <reason>", or "cannot create ..." for a
// file that could not be created.
std::string describe(const ChannelFailure& failure);

// What to do at the first channel failure; it should end the process, with
// std::_Exit when the failure says at_exit (exit() must not run twice), and
// may call close_all() and flush_all() first, which then leave the failed
// channel alone. If it returns, the sink goes on without the failed channel.
// nullptr restores the default.
using FailureAction = void (*)(const ChannelFailure& failure);
void on_channel_failure(FailureAction action);

// The first channel failure of the process, if there was one.
std::optional<ChannelFailure> first_failure();

}  // namespace records
