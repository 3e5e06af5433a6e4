/* torvo in C: the sample worker of the population master, written on the
 * communicate library's C interface (communicate/communicate_c.h).
 *
 * Each job holds, zone by zone, a temperature T (K) and a density rho
 * (g/cm^3): T1, rho1, T2, rho2, ... . Each zone is an ideal monatomic gas
 * (helium); the result holds its pressure p = 1000 rho * R * T / mu (Pa)
 * and its specific energy e = 3/2 * R * T / mu (J/kg), zone by zone:
 * p1, e1, p2, e2, ... . The operations run in the same order as in the C++
 * torvo, so the values agree to the last bit.
 *
 * Life of the task: start-up with the task output file torvo_std<tid> in
 * $TORVO_OUT, the task-id list, then jobs until the stop notice, one result
 * per job; at the end a "jobs done=" record in the task output file. */
#include <stdint.h>

#include <communicate/communicate_c.h>

static const double kGasConstant = 8.314462618; /* J/(mol K) */
static const double kMolarMass = 4.002602e-3;   /* kg/mol, helium */
static const double kKgPerM3 = 1000.0;          /* kg/m^3 in one g/cm^3 */

/* Fills `result` from the `count` values of `job`; returns the result's count. */
static int32_t evaluate(const double* job, int32_t count, double* result) {
  const int32_t zones = count / 2;
  int32_t z;
  for (z = 0; z < zones; ++z) {
    const double temperature = job[2 * z];
    const double density = job[2 * z + 1];
    result[2 * z] = density * kKgPerM3 * kGasConstant * temperature / kMolarMass;
    result[2 * z + 1] = 1.5 * kGasConstant * temperature / kMolarMass;
  }
  return 2 * zones;
}

int main(void) {
  int32_t jobs = 0;
  comm_myinit(COMM_WORKER_PROGRAM, COMM_PARENT_GROUP, "TORVO_OUT");
  comm_x_rtids_p(COMM_TAG_TIDS, COMM_WORKER_PROGRAM);
  for (;;) {
    int32_t istat = 0;
    comm_x_rdat_p(COMM_TAG_JOB, &istat);
    if (istat == COMM_FLAG_STOP) break;
    comm_set_result_count(evaluate(comm_job_values(), comm_job_count(), comm_result_values()));
    comm_x_sdat_p(COMM_TAG_JOB);
    ++jobs;
  }
  comm_rec_text("jobs done=");
  comm_rec_int(jobs);
  comm_rec_end();
  comm_stop(0);
}
