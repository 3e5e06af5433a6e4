// torvo's model on the serve loop (communicate::serve): the same results as
// torvo for the master, which sends it single jobs and reads its hello
// only with --job-timeout, and chunks of jobs for a pool that sends them.
// SERVE_START_MS=<ms>: the task sleeps this long before it starts (joins
// the virtual machine), as a worker whose imports take time would.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "communicate/communicate.h"
#include "torvo_model.h"

int main() {
  if (const char* start = std::getenv("SERVE_START_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(start)));
  }
  communicate::serve(torvo::evaluate);
}
