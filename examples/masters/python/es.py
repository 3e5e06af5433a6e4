#!/usr/bin/python3
"""es: a small evolution strategy in Python on the communicate package's
pool of workers (communicate.Pool), with the example worker torvo: it looks
for the temperatures and densities of 10 zones of helium whose pressures
and energies meet a target profile.

    es.py [--vm | --hostfile FILE] [WORKERS [JOURNAL]]
                                    (default 5 workers, no journal)

--vm gives the pool a virtual machine of its own (the nodes of the Slurm
allocation it runs in, else this host), --hostfile FILE the hosts FILE
lists; without either it uses the daemon that runs for the user.

Each generation is 40 individuals of 20 values (T1, rho1, ..., T10,
rho10), evaluated at once on the pool; the best 8 go on unchanged and each
gives 4 children, every value moved by a random step that shrinks from one
generation to the next. The random numbers come from the Park-Miller
generator with a fixed seed, and the program uses no arithmetic but
+ - * / on floats in the order es in C, C++ and Fortran use, so that it
prints the same digits as they do, whatever the number of workers.
"""

import sys

import numpy as np

import communicate

ZONES = 10
VALUES = 2 * ZONES
INDIVIDUALS = 40
PARENTS = 8
GENERATIONS = 10

LOW = (100.0, 0.1)  # T in K, rho in g/cm^3
HIGH = (5000.0, 12.0)

seed = 20261212


def uniform():
    """The Park-Miller generator: x = 16807 x mod (2^31 - 1)."""
    global seed
    seed = seed * 16807 % 2147483647
    return seed / 2147483647.0


def distance(result):
    """The target: zone z (from 1) at 1e8 z Pa and 1e6 (11 - z) J/kg; the
    sum of the squared relative misses."""
    total = 0.0
    for z in range(1, ZONES + 1):
        p = 1.0e8 * z
        e = 1.0e6 * (11 - z)
        dp = (float(result[2 * z - 2]) - p) / p
        de = (float(result[2 * z - 1]) - e) / e
        total = total + dp * dp + de * de
    return total


def main(argv):
    settings = {}
    args = argv[1:]
    if args[:1] == ["--vm"]:
        settings["vm"] = "private"
        args = args[1:]
    elif args[:1] == ["--hostfile"] and len(args) > 1:
        settings["hostfile"] = args[1]
        args = args[2:]
    if len(args) > 0:
        settings["workers"] = int(args[0])
    if len(args) > 1:
        settings["journal"] = args[1]
    try:
        pool = communicate.Pool(**settings)
    except communicate.Error as error:
        print(f"es: {error}", file=sys.stderr)
        return 1
    with pool:
        population = [
            [LOW[v % 2] + uniform() * (HIGH[v % 2] - LOW[v % 2]) for v in range(VALUES)]
            for _ in range(INDIVIDUALS)
        ]
        step = 0.25
        for g in range(1, GENERATIONS + 1):
            try:
                results = pool.evaluate(np.array(population))
            except communicate.Error as error:
                print(f"es: generation {g}: {error}", file=sys.stderr)
                return 1
            if results.shape[1] != VALUES:
                print(f"es: generation {g}: {results.shape[1]} values per individual, not "
                      f"{VALUES}", file=sys.stderr)
                return 1
            fitness = [distance(r) for r in results]
            # The individuals by distance, the lower index first among equals.
            order = sorted(range(INDIVIDUALS), key=lambda i: fitness[i])
            print("generation %2d best %24.16E" % (g, fitness[order[0]]))
            if g == GENERATIONS:
                break
            # The parents go on; each gives children around it.
            following = []
            for i in range(INDIVIDUALS):
                parent = population[order[i % PARENTS]]
                child = []
                for v in range(VALUES):
                    x = parent[v]
                    if i >= PARENTS:
                        x = x + step * (2.0 * uniform() - 1.0) * (HIGH[v % 2] - LOW[v % 2])
                        x = min(max(x, LOW[v % 2]), HIGH[v % 2])
                    child.append(x)
                following.append(child)
            population = following
            step = step * 0.7
        print("best %24.16E" % fitness[order[0]])
        for value in population[order[0]]:
            print("%24.16E" % value)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except communicate.Error as error:  # the close: a journal that could not be written
        print(f"es: {error}", file=sys.stderr)
        sys.exit(1)
