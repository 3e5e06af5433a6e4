#!/usr/bin/python3
"""de_scipy: SciPy's differential evolution on the communicate package's
pool, with the example worker torvo on a private virtual machine: it looks
for the temperatures and densities of 10 zones of helium whose pressures
and energies meet a target profile (the problem of es.py).

    de_scipy.py [WORKERS [GENERATIONS]]     (default 5 workers, 30)

With vectorized=True SciPy hands the objective the whole population at
once, an array of shape (20, S); the objective evaluates its S columns as
S individuals on the pool in one call, pool.evaluate, and computes each
one's distance from the workers' results with NumPy. The pool starts its
own virtual machine (vm="private": this host, or the nodes of a Slurm
allocation) and halts it at its close: no pvmd needs to run beforehand.
"""

import sys

import numpy as np
from scipy.optimize import differential_evolution

import communicate

ZONES = 10
BOUNDS = [(100.0, 5000.0), (0.1, 12.0)] * ZONES  # T in K, rho in g/cm^3 per zone
ZONE = np.arange(1, ZONES + 1)
TARGET = np.empty(2 * ZONES)
TARGET[0::2] = 1.0e8 * ZONE  # pressure, Pa
TARGET[1::2] = 1.0e6 * (11 - ZONE)  # specific energy, J/kg


def main(argv):
    workers = int(argv[1]) if len(argv) > 1 else 5
    generations = int(argv[2]) if len(argv) > 2 else 30
    with communicate.Pool(program="torvo", workers=workers, vm="private") as pool:

        def objective(x):  # x: (20, S), one individual per column
            results = pool.evaluate(x.T)  # (S, 20): p1, e1, ..., p10, e10
            return (((results - TARGET) / TARGET) ** 2).sum(axis=1)

        found = differential_evolution(objective, BOUNDS, vectorized=True, updating="deferred",
                                       maxiter=generations, popsize=4, seed=20261212,
                                       polish=False, tol=0.0)
    print(f"best {found.fun:.6e} after {found.nit} generations on the pool ({found.message})")
    for t, rho in zip(found.x[0::2], found.x[1::2]):
        print(f"  T {t:12.4f} K   rho {rho:10.6f} g/cm^3")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except communicate.Error as error:
        print(f"de_scipy: {error}", file=sys.stderr)
        sys.exit(1)
