// Internal: the status page of a pool: an HTTP server on a thread of its
// own that shows the pool's StatusBoard (run/status_board.h) to whoever
// holds the run's token.
//
// open binds the address before anything of the run starts (a refusal is a
// status_page_refused Status), draws a token of 128 random bits and starts
// the server's thread, which blocks every asynchronous signal (the pool's
// thread takes the termination signals) and makes no PVM call. Each
// request must carry the token, as ?token= or "Authorization: Bearer";
// any other gets 403 and a line that tells nothing of the run. GET / is the
// page (one HTML document, nothing fetched from elsewhere), /api/status
// the run as JSON (status_json), /api/events?since=N the events after N,
// /api/timeline?since=N the ended attempts after N.
//
// Bounds: a few threads serve the connections (others wait their turn,
// without the pool's thread ever waiting for them), each read and write
// gives up after a few seconds, a connection serves a bounded number of
// requests, a request line or header line longer than 8 KiB and any body
// over 1 KiB are refused. close stops listening, shuts down the
// connections still open (a client that sends or reads nothing cannot hold
// the run's end) and joins every thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "communicate/status.h"
#include "run/status_board.h"

namespace communicate {

// The host and port of a status address: "HOST:PORT", "[IPv6]:PORT",
// ":PORT" or "PORT" (the loopback address), PORT from 0 (any free port)
// to 65535. bad_settings for another text.
Status parse_status_address(std::string_view text, std::string& host, std::int32_t& port);

// The JSON of /api/status: the board's snapshot, with the times since.
std::string status_json(const StatusBoard& board);

// The page that GET / serves.
std::string_view status_page_html();

class StatusServer {
 public:
  StatusServer();
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  Status open(std::string_view address, const StatusBoard& board);
  bool is_open() const;
  // http://HOST:PORT/?token=TOKEN
  const std::string& url() const;
  std::int32_t port() const;
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace communicate
