#!/usr/bin/python3
"""de_map: SciPy's differential evolution with the pool as its workers
(workers=pool.map_program), and a worker written in Python, rosenbrock.py
beside this file, as the pool's program.

    de_map.py [WORKERS [GENERATIONS]]       (default 4 workers, 40)

SciPy calls workers(func, population) for every generation;
pool.map_program sends the population's rows to the worker tasks, each
evaluated by rosenbrock.py there, and gives back the first value of each
result: the pool's program is the objective, and func, SciPy's wrapper of
the objective given to differential_evolution, is not called. The
objective is given all the same (SciPy needs a callable): here the same
function in this process, which SciPy calls only to polish the best point
(polish=False leaves that out).

The tasks inherit the environment of the pvmd; the pool starts its own
(vm="private") and hands PYTHONPATH to the workers (exports), for a
package installed where the daemon's Python would not look.
"""

import os
import sys

from scipy.optimize import differential_evolution

import communicate

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
from rosenbrock import rosenbrock  # noqa: E402  (the model, for SciPy's polish)


def main(argv):
    workers = int(argv[1]) if len(argv) > 1 else 4
    generations = int(argv[2]) if len(argv) > 2 else 40
    program = os.path.join(HERE, "rosenbrock.py")
    with communicate.Pool(program=program, workers=workers, vm="private",
                          exports="PYTHONPATH") as pool:
        found = differential_evolution(rosenbrock, [(-2.0, 2.0)] * 4, workers=pool.map_program,
                                       updating="deferred", maxiter=generations, seed=1,
                                       polish=False, tol=0.0)
    print(f"best {found.fun:.6e} at {' '.join(f'{v:.6f}' for v in found.x)}"
          f" after {found.nfev} evaluations on the pool")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except communicate.Error as error:
        print(f"de_map: {error}", file=sys.stderr)
        sys.exit(1)
