#!/usr/bin/python3
"""pyworker: a Python worker of the tests, torvo's model with faults on
demand. $PYWORKER_MODE (exported by the master) chooses:
  torvo      the model, no fault (also when unset)
  raise      every job raises ValueError
  nul        every job raises ValueError with a NUL in its text
  raise_once the first job of the run (the first worker to create
             $PYWORKER_DIR/raised) raises ZeroDivisionError, then the model
  exit       every job calls sys.exit(3)
  shape      every job returns a 2 x 10 array
  too_many   every job returns 10001 values
  widest     every job returns 10000 values, the most a result holds: its
             values v as 2v, repeated (numpy.resize)
  text       every job returns a list of strings
  twice      every value v gives 2v, and a job whose first value is -1
             raises ValueError (the serve loop's tests, with serve_master)
  worktest   the answer of worktest_worker (tests/programs), for the C
             pool's test master pool_c_master: a job (delay ms, id, c,
             ...) gives id, the member index, then id * 1000 + j for
             j = 3 .. c
  gate       the model, and each job appends a line to $PYWORKER_DIR/jobs;
             the first job of the run (the first worker to create
             $PYWORKER_DIR/gated) waits until the file
             $PYWORKER_DIR/release exists
"""

import os
import sys
import time

import numpy as np

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                "../../../examples/workers/python"))
import torvo  # noqa: E402  (the example worker's model)

from communicate import worker  # noqa: E402

MODE = os.environ.get("PYWORKER_MODE", "torvo")
DIRECTORY = os.environ.get("PYWORKER_DIR", ".")


def first_of_the_run(name):
    """True in the one worker of the run that creates DIRECTORY/name."""
    try:
        os.close(os.open(os.path.join(DIRECTORY, name), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        return True
    except FileExistsError:
        return False


def model(values):
    if MODE == "raise":
        raise ValueError(f"no model for {len(values)} values")
    if MODE == "nul":
        raise ValueError("a NUL \0 in the text")
    if MODE == "twice":
        if len(values) > 0 and values[0] == -1:
            raise ValueError("a job of -1")
        return 2 * values
    if MODE == "worktest":
        job, count = values[1], int(values[2])
        return [job, worker.get_me()] + [job * 1000 + j for j in range(3, count + 1)]
    if MODE == "raise_once" and first_of_the_run("raised"):
        return 1.0 / 0.0
    if MODE == "exit":
        sys.exit(3)
    if MODE == "shape":
        return np.zeros((2, 10))
    if MODE == "too_many":
        return np.zeros(10001)
    if MODE == "widest":
        return np.resize(2 * values, 10000)
    if MODE == "text":
        return ["one", "two"]
    if MODE == "gate":
        if first_of_the_run("gated"):
            while not os.path.exists(os.path.join(DIRECTORY, "release")):
                time.sleep(0.01)
        with open(os.path.join(DIRECTORY, "jobs"), "a") as jobs:
            jobs.write(f"{os.getpid()}\n")
    return torvo.evaluate(values)


worker.serve(model)
