"""Worker programs in Python, on the library's worker interface.

A worker is a program that the master (or a pool) starts as a PVM task; it
takes jobs, each a list of values, and answers each with a result, a list
of values. In Python the model is a function and serve() does the rest:

    #!/usr/bin/python3
    import numpy as np
    from communicate import worker

    def model(values):            # the job's values: a float64 array
        return np.sqrt(values)    # its result: 0 .. 10000 floats

    worker.serve(model)

Make the file executable and give its path to the master (master -w
path/to/model.py) or to a pool (program=...). serve() runs the library's
serve loop (comm_serve, communicate/communicate_c.h): start-up (the task
output file <group>_std<tid> in the directory that $TORVO_OUT names), the
group's task-id list, then jobs until the stop notice, one result per job,
and at the end a "jobs done=" record on the task output file. A pool with
the setting chunk > 1 sends such a worker several jobs in one message and
gets their results in one message; the function is called job by job all
the same. It never returns:
the process ends with status 0 after the stop notice, and the library ends
it with status 1 when the master ends first (a killed master leaves no
worker behind) or a call is refused, as in a worker written in C.

The function gets the job's values as a read-only NumPy float64 array that
is a view on the library's job buffer, no copy: it is valid only during
the call (the next job overwrites it); keep np.array(values) if you need
them later. It returns the job's result: a sequence of floats (a list, a
tuple, a 1-D array) or one float, of any length from 0 to 10000, the same
length for every job of a run. When the function raises, or returns
something else, the worker writes an ERROR record naming what happened on
its task output file (the traceback goes to standard error, which PVM
writes into the daemon's log, $PVM_TMP/pvml.<uid>) and ends with status 1:
the master counts it as lost, gives the job to another worker and starts a
replacement; a job lost 3 times stops the run.

Tasks inherit the environment of their host's pvmd, not the master's: a
package that is not on the daemon's Python path (any install but the
Debian package's) needs PYTHONPATH exported to the workers
(master --export PYTHONPATH, or PVM_EXPORT=PYTHONPATH).
"""

from __future__ import annotations

import ctypes
import os
import signal
import sys
import traceback
from typing import Callable, NoReturn, Sequence, Union

import numpy as np
from numpy.typing import NDArray

from . import _constants
from . import _library
from ._library import lib

_MESSAGE_LIMIT = 1000  # characters of an exception's text in an ERROR record


def _text(value, what):
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    data = value.encode()
    if b"\0" in data:
        raise ValueError(f"{what} holds a NUL character: {value!r}")
    return data


def record(*items: Union[str, int, float]) -> None:
    """Writes one record on the task output file: each str as it is, each
    int in 11 columns, each float in 23 columns with 15 significant digits,
    as the library lays out its records; at most 64 items and 4096
    characters of text (the library ends the worker beyond)."""
    converted = []
    for item in items:
        if isinstance(item, (str, np.str_)):
            converted.append((lib.comm_rec_text_n, _text(str(item), "a record's text")))
        elif isinstance(item, (bool, np.bool_)):
            raise TypeError("a record holds str, int and float items, not bool")
        elif isinstance(item, (int, np.integer)):
            if not -(2**31) <= int(item) < 2**31:
                raise ValueError(f"a record's int must fit 32 bits: {item}")
            converted.append((lib.comm_rec_int, int(item)))
        elif isinstance(item, (float, np.floating)):
            converted.append((lib.comm_rec_real, float(item)))
        else:
            raise TypeError(f"a record holds str, int and float items, not {type(item).__name__}")
    for write, value in converted:
        if write is lib.comm_rec_text_n:
            write(value, len(value))
        else:
            write(value)
    lib.comm_rec_end()


def get_me() -> int:
    """The worker's member index in its group, from 0 (after the task-id
    list has come: inside the function of serve)."""
    return lib.comm_get_me()


def get_mytid() -> int:
    """The worker's own PVM task id."""
    return lib.comm_get_mytid()


def get_mptid() -> int:
    """The task id of the worker's parent, the master."""
    return lib.comm_get_mptid()


def _flush_python_output():
    # The library ends the process with exit(): Python's own buffers of
    # standard output and error would be lost, and a worker's prints reach
    # the daemon's log only as they are flushed.
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass


def _stop(status):
    _flush_python_output()
    lib.comm_stop(status)
    os._exit(status)  # comm_stop does not return


def _function_name(function):
    return getattr(function, "__qualname__", None) or type(function).__name__


def _one_line(text):
    """`text` fit for a record: one line, no NUL, cut after 1000 characters."""
    text = " ".join(text.replace("\0", "\\0").split())
    if len(text) > _MESSAGE_LIMIT:
        text = text[:_MESSAGE_LIMIT] + " ..."
    return text


def _fail(lines, error=None):
    """Writes the ERROR record (and where the error was raised), the
    traceback to standard error, and ends the worker with status 1."""
    if error is not None:
        traceback.print_exception(type(error), error, error.__traceback__, file=sys.stderr)
    for line in lines:
        record(" " * line.startswith(" ") + _one_line(line))
    _stop(1)


def _raised(function, error, job):
    lines = [f"ERROR serve: {_function_name(function)} raised {type(error).__name__}"]
    message = str(error)
    if message:
        lines[0] += f": {message}"
    frames = traceback.extract_tb(error.__traceback__)
    if frames:
        last = frames[-1]
        lines.append(f" at {last.filename} line {last.lineno}, in {last.name}")
    lines.append(f" in job {job} of this worker")
    _fail(lines, error)


def _returned(function, text, job):
    _fail(
        [
            f"ERROR serve: {_function_name(function)} returned {text}: give a sequence of"
            f" 0 to {_constants.MAX_VALUES} floats",
            f" in job {job} of this worker",
        ]
    )


def _store_result(function, result, buffer, job):
    """Puts `result` into the library's result buffer; returns its count."""
    try:
        values = np.asarray(result)
    except Exception as error:  # a ragged sequence, ...
        _returned(function, f"what NumPy cannot read ({type(error).__name__}: {error})", job)
    if values.dtype.kind not in "biuf":
        _returned(function, f"values of type {values.dtype} ({type(result).__name__})", job)
    if values.ndim == 0:
        values = values.reshape(1)
    elif values.ndim != 1:
        _returned(function, f"an array of shape {values.shape}", job)
    count = values.shape[0]
    if count > _constants.MAX_VALUES:
        _returned(function, f"{count} values", job)
    buffer[:count] = values
    return count


def _job_function(function):
    """The C function that the library's serve loop calls once per job
    (comm_job_function): hands the job to `function` and puts its result
    into the library's result buffer."""
    job_buffer = np.ctypeslib.as_array(lib.comm_job_values(), shape=(_constants.MAX_VALUES,))
    job_buffer.flags.writeable = False
    result_buffer = np.ctypeslib.as_array(lib.comm_result_values(), shape=(_constants.MAX_VALUES,))
    jobs = 0

    def one_job(job, k, result, capacity, m, context):
        nonlocal jobs
        jobs += 1
        try:
            values = job_buffer[:k]
            try:
                answer = function(values)
            except BaseException as error:  # also SystemExit: the job is lost either way
                _raised(function, error, jobs)
            m[0] = _store_result(function, answer, result_buffer, jobs)
            _flush_python_output()
        except BaseException as error:  # never out of a callback of the library
            _raised(function, error, jobs)
        return 0

    # Kept with the module: the library calls it until the process ends.
    global _serving
    _serving = _library.JOB_FUNCTION(one_job)
    return _serving


_serving = None


Model = Callable[[NDArray[np.float64]], Union[Sequence[float], NDArray[np.float64], float]]
"""The function of a worker: a job's values in, its result out."""


def serve(function: Model, *, output_variable: str = "TORVO_OUT",
          group: str = _constants.WORKER_PROGRAM,
          parent: str = _constants.PARENT_GROUP) -> NoReturn:
    """Runs this process as a worker of the master that started it, with
    `function` as its model, to the end of the process (it never returns).

    function: called once per job with the job's values (a read-only
    float64 array, valid during the call only); returns the result, a
    sequence of 0 to 10000 floats or one float.
    output_variable: the environment variable that names the directory of
    the task output file (created when missing).
    group: the name of the master's group of workers ("torvo" for the
    master); also the task output file's name, <group>_std<tid>.
    parent: the name under which the parent is registered.

    SIGINT ends the worker, as it ends a worker written in C.
    """
    if not callable(function):
        raise TypeError(f"serve needs a function, not {type(function).__name__}")
    group_name = _text(group, "group")
    parent_name = _text(parent, "parent")
    variable = _text(output_variable, "output_variable")
    # Python's own SIGINT handler would hold the signal back until the
    # library's receive returns.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    _flush_python_output()
    lib.comm_serve_n(
        group_name, len(group_name), parent_name, len(parent_name), variable, len(variable),
        _job_function(function), None
    )
    os._exit(1)  # comm_serve_n does not return
