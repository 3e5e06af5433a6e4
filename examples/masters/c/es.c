/* es: a small evolution strategy in C on the communicate library's pool of
 * workers (communicate/pool_c.h), with the example worker torvo: it looks
 * for the temperatures and densities of 10 zones of helium whose pressures
 * and energies meet a target profile.
 *
 *   es [--vm | --hostfile FILE] [WORKERS [JOURNAL]]
 *                                (default 5 workers, no journal)
 *
 * --vm gives the pool a virtual machine of its own, started for the run
 * and halted at its end: the nodes of the Slurm allocation it runs in, else
 * this host; --hostfile FILE the hosts FILE lists (PVM's hostfile syntax).
 * Without either it uses the daemon that runs for the user.
 *
 * Each generation is 40 individuals of 20 values (T1, rho1, ..., T10,
 * rho10), evaluated at once on the pool; the best 8 go on unchanged and
 * each gives 4 children, every value moved by a random step that shrinks
 * from one generation to the next. The random numbers come from the
 * Park-Miller generator with a fixed seed, and the program uses no
 * arithmetic but + - * /, so that this program, es in Fortran and es in
 * C++ print the same digits, whatever the number of workers. Started again
 * with the same JOURNAL after a kill, it takes the results it had from the
 * journal and prints the same again. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "communicate/pool_c.h"

enum { kZones = 10, kValues = 2 * kZones, kIndividuals = 40, kParents = 8, kGenerations = 10 };

static const double kLow[2] = {100.0, 0.1}; /* T in K, rho in g/cm^3 */
static const double kHigh[2] = {5000.0, 12.0};

/* The Park-Miller generator: x = 16807 x mod (2^31 - 1). */
static int64_t seed = 20261212;
static double uniform(void) {
  seed = seed * 16807 % 2147483647;
  return (double)seed / 2147483647.0;
}

/* The target: zone z (from 1) at 1e8 z Pa and 1e6 (11 - z) J/kg. The
 * distance is the sum of the squared relative misses. */
static double distance(const double* result) {
  double sum = 0.0;
  for (int z = 1; z <= kZones; ++z) {
    const double p = 1.0e8 * z;
    const double e = 1.0e6 * (11 - z);
    const double dp = (result[2 * z - 2] - p) / p;
    const double de = (result[2 * z - 1] - e) / e;
    sum = sum + dp * dp + de * de;
  }
  return sum;
}

int main(int argc, char** argv) {
  static double population[kIndividuals][kValues];
  static double results[kIndividuals][kValues];
  double fitness[kIndividuals];
  int order[kIndividuals];
  double step = 0.25;
  comm_pool_settings settings;
  comm_pool* pool = NULL;
  int32_t m = 0;

  comm_pool_settings_init(&settings);
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "--vm") == 0) {
    settings.vm = COMM_VM_PRIVATE;
    ++arg;
  } else if (arg + 1 < argc && strcmp(argv[arg], "--hostfile") == 0) {
    settings.hostfile = argv[arg + 1];
    arg += 2;
  }
  if (arg < argc) settings.workers = (int32_t)atoi(argv[arg]);
  if (arg + 1 < argc) settings.journal = argv[arg + 1];
  if (comm_pool_open(&settings, &pool) != COMM_POOL_OK) {
    fprintf(stderr, "es: %s\n", comm_pool_message());
    return 1;
  }
  for (int i = 0; i < kIndividuals; ++i) {
    for (int v = 0; v < kValues; ++v) {
      population[i][v] = kLow[v % 2] + uniform() * (kHigh[v % 2] - kLow[v % 2]);
    }
  }
  for (int g = 1; g <= kGenerations; ++g) {
    if (comm_pool_evaluate(pool, &population[0][0], kIndividuals, kValues, &results[0][0],
                           kIndividuals * kValues, kValues, &m, NULL) != COMM_POOL_OK ||
        m != kValues) {
      fprintf(stderr, "es: generation %d: %s\n", g, comm_pool_message());
      comm_pool_close(pool);
      return 1;
    }
    /* The individuals by distance, the lower index first among equals. */
    for (int i = 0; i < kIndividuals; ++i) {
      fitness[i] = distance(results[i]);
      int at = i;
      while (at > 0 && fitness[order[at - 1]] > fitness[i]) {
        order[at] = order[at - 1];
        --at;
      }
      order[at] = i;
    }
    printf("generation %2d best %24.16E\n", g, fitness[order[0]]);
    if (g == kGenerations) break;
    /* The parents go on; each gives children around it. */
    {
      double next[kIndividuals][kValues];
      for (int i = 0; i < kIndividuals; ++i) {
        const double* parent = population[order[i % kParents]];
        for (int v = 0; v < kValues; ++v) {
          double x = parent[v];
          if (i >= kParents) {
            x = x + step * (2.0 * uniform() - 1.0) * (kHigh[v % 2] - kLow[v % 2]);
            if (x < kLow[v % 2]) x = kLow[v % 2];
            if (x > kHigh[v % 2]) x = kHigh[v % 2];
          }
          next[i][v] = x;
        }
      }
      for (int i = 0; i < kIndividuals; ++i) {
        for (int v = 0; v < kValues; ++v) population[i][v] = next[i][v];
      }
    }
    step = step * 0.7;
  }
  printf("best %24.16E\n", fitness[order[0]]);
  for (int v = 0; v < kValues; ++v) printf("%24.16E\n", population[order[0]][v]);
  if (comm_pool_close(pool) != COMM_POOL_OK) {
    fprintf(stderr, "es: %s\n", comm_pool_message());
    return 1;
  }
  return 0;
}
