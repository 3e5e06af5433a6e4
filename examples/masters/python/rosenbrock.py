#!/usr/bin/python3
"""rosenbrock: a worker in Python, the model of de_map.py. Each job is a
point x of any dimension; its result is one value, the Rosenbrock function
at x, sum of 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2, whose least is 0 at
(1, ..., 1). Started by the pool as a PVM task (program=path of this
file); run by hand it does nothing useful."""

import numpy as np

from communicate import worker


def rosenbrock(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2))


if __name__ == "__main__":
    worker.serve(rosenbrock)
