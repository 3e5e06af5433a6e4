// torvo's model on the serve loop (communicate::serve): the same results as
// torvo for the master, which sends it single jobs and never reads its
// hello, and chunks of jobs for a pool that sends them.
#include "communicate/communicate.h"
#include "torvo_model.h"

int main() {
  communicate::serve(torvo::evaluate);
}
