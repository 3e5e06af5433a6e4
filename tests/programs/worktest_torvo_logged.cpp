// A torvo for the tests of the journal, installed as bin/logged/torvo: torvo
// itself (start-up, protocol, results, TORVO_DELAY_MS), and a record
// "job T1=" <first value> " rho1=" <second value> in its task output file for
// every job it computed, just before the result goes out, so a test can tell
// which individuals each task computed.
#include <span>

#include "records/channels.h"
#include "torvo_model.h"
#include "torvo_run.h"

int main() {
  torvo::run(torvo::evaluate, [](std::span<const double> job) {
    records::print(records::kTrace, "job T1=", job.size() > 0 ? job[0] : 0.0,
                   " rho1=", job.size() > 1 ? job[1] : 0.0);
  });
}
