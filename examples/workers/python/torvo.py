#!/usr/bin/python3
"""torvo in Python: the sample worker of the population master, written on
the communicate package (communicate.worker).

Each job holds, zone by zone, a temperature T (K) and a density rho
(g/cm^3): T1, rho1, T2, rho2, ... . Each zone is an ideal monatomic gas
(helium); the result holds its pressure p = 1000 rho * R * T / mu (Pa) and
its specific energy e = 3/2 * R * T / mu (J/kg), zone by zone: p1, e1, p2,
e2, ... . The operations run in the same order as in the C++ torvo, each
rounded to double as there, so the values agree to the last bit.

serve() runs the life of the task: start-up with the task output file
torvo_std<tid> in $TORVO_OUT, the task-id list, then jobs until the stop
notice, one result per job; at the end a "jobs done=" record in the task
output file.

Run the master with it: master -w path/to/torvo.py --export PYTHONPATH
(the export is needed when the package is not on the Python path of the
hosts' pvmd, as it is with the Debian package installed).
"""

import numpy as np

from communicate import worker

GAS_CONSTANT = 8.314462618  # J/(mol K)
MOLAR_MASS = 4.002602e-3  # kg/mol, helium
KG_PER_M3 = 1000.0  # kg/m^3 in one g/cm^3


def evaluate(job):
    """The result of one job: p1, e1, p2, e2, ... (an odd last value is
    ignored)."""
    zones = len(job) // 2
    temperature = job[0 : 2 * zones : 2]
    density = job[1 : 2 * zones : 2]
    result = np.empty(2 * zones)
    result[0::2] = density * KG_PER_M3 * GAS_CONSTANT * temperature / MOLAR_MASS
    result[1::2] = 1.5 * GAS_CONSTANT * temperature / MOLAR_MASS
    return result


if __name__ == "__main__":
    worker.serve(evaluate)
