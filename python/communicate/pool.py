"""A pool of worker tasks for an optimiser written in Python.

    import numpy as np
    import communicate

    with communicate.Pool(program="torvo", workers=5) as pool:
        Y = pool.evaluate(X)            # X (n, k) float64 -> Y (n, m)

The pool starts `workers` tasks of its program (the model, a worker built
on the library in C, C++, Fortran or Python) on the virtual machine and
hands them individuals, each k input values, until it is closed; each
individual's result is the m values its worker answers. Every setting of
the C pool (communicate/pool_c.h) is a keyword of Pool, by the same name
and with the same default (the list is generated from
communicate/constants/constants.cmake); INT settings that have named
values take their names too (vm="private", failed="return",
progress="terminal", route="direct").

A failed call raises an exception of communicate.Error's family (JobLost,
NoDaemon, ...) with the status and the library's sentence.

Signals. A C pool that takes SIGINT, SIGTERM or SIGHUP while it waits
kills its workers, keeps its journal and ends the process by that signal.
A Python program expects Ctrl-C to raise KeyboardInterrupt: for every one
of the three signals that has a handler in Python (SIGINT has one unless
the program changed it), the pool holds the signal back while the library
runs, and waits in slices of a fraction of a second, so that Python's
handler runs between them: Ctrl-C raises KeyboardInterrupt out of
evaluate(), wait() or map_program(), the jobs the call submitted are cancelled, and
closing the pool (the end of its with block) stops its workers. The library
starts the workers in requests of a few at a time and ends the start when
it finds such a signal held back: Ctrl-C raises KeyboardInterrupt out of
Pool() too, the workers it started ended, its private virtual machine
halted. A signal
left to its default (SIGTERM, SIGHUP as Python leaves them) ends the
process as it ends a C program, its workers killed and its private virtual
machine halted.

Call a pool from the thread that opened it; the library is single-threaded.
"""

from __future__ import annotations

import collections
import ctypes
import json
import os
import signal
import sys
import threading
import time
from typing import (Any, Callable, Iterable, List, NamedTuple, Optional, Tuple, Union,
                    overload)

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _constants
from ._library import lib
from ._pool_settings import SETTINGS
from .errors import Error

__all__ = ["Pool", "JobResult"]

# How long one call of the library waits at most while a signal is held
# back: the time Ctrl-C may take to raise KeyboardInterrupt.
_SLICE = 0.2

_TERMINATION_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]

class JobResult(NamedTuple):
    """One finished job: its id (int), its values (a float64 array of m
    values; empty for a failed job) and whether it failed (lost with its
    worker 3 times, with the pool set to go on: failed="return")."""

    id: int
    values: NDArray[np.float64]
    failed: bool


class _Settings(ctypes.Structure):
    _fields_ = [(name, getattr(ctypes, kind)) for name, kind, _ in SETTINGS]


_KINDS = {name: kind for name, kind, _ in SETTINGS}

_double_p = ctypes.POINTER(ctypes.c_double)
_int32_p = ctypes.POINTER(ctypes.c_int32)
_job_id = ctypes.c_int64
_pool_p = ctypes.c_void_p


def _declare(name, result, *arguments):
    function = getattr(lib, name)
    function.restype = result
    function.argtypes = list(arguments)


_declare("comm_pool_settings_init", None, ctypes.POINTER(_Settings))
_declare("comm_pool_open", ctypes.c_int32, ctypes.POINTER(_Settings), ctypes.POINTER(_pool_p))
_declare("comm_pool_submit", ctypes.c_int32, _pool_p, _double_p, ctypes.c_int32, ctypes.c_int32,
         ctypes.POINTER(_job_id))
_declare("comm_pool_wait", ctypes.c_int32, _pool_p, ctypes.c_double, ctypes.POINTER(_job_id),
         _double_p, ctypes.c_int64, _int32_p, _int32_p)
_declare("comm_pool_cancel", ctypes.c_int32, _pool_p, _job_id)
_declare("comm_pool_pending", ctypes.c_int64, _pool_p)
_declare("comm_pool_workers", ctypes.c_int32, _pool_p)
_declare("comm_pool_close", ctypes.c_int32, _pool_p)
_declare("comm_pool_status_url", ctypes.c_char_p, _pool_p)
_declare("comm_pool_status_json", ctypes.c_char_p, _pool_p)
_declare("comm_pool_message", ctypes.c_char_p)

_OK = 0
_TIMEOUT = next(value for value, name, _ in _constants.STATUSES if name == "timeout")
_DOES_NOT_FIT = next(value for value, name, _ in _constants.STATUSES if name == "does_not_fit")


def _error(status):
    message = (lib.comm_pool_message() or b"").decode(errors="replace")
    return Error.of(status, message)


def _check(status):
    if status != _OK:
        raise _error(status)


def _setting_value(name, value):
    """`value` as the C struct's field `name` takes it."""
    kind = _KINDS[name]
    if kind == "c_char_p":
        if value is None:
            return None
        try:
            text = os.fsencode(value)
        except TypeError:
            raise TypeError(
                f"Pool setting {name} must be a str or a path, not {type(value).__name__}"
            ) from None
        if b"\0" in text:
            raise ValueError(f"Pool setting {name} holds a NUL character: {value!r}")
        return text
    if kind == "c_int32":
        if isinstance(value, str):
            constant = f"{name.upper()}_{value.upper()}"
            if not hasattr(_constants, constant):
                named = sorted(
                    c[len(name) + 1 :].lower()
                    for c in vars(_constants)
                    if c.startswith(name.upper() + "_")
                )
                if not named:
                    raise TypeError(f"Pool setting {name} must be an int, not str")
                raise ValueError(
                    f"Pool setting {name}: no value named {value!r} ({', '.join(named)})"
                )
            return getattr(_constants, constant)
        if not isinstance(value, (int, np.integer)):  # bool is an int: summary=True
            raise TypeError(f"Pool setting {name} must be an int, not {type(value).__name__}")
        if not -(2**31) <= int(value) < 2**31:
            raise ValueError(f"Pool setting {name} must fit 32 bits: {value}")
        return int(value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer,
                                                                     np.floating)):
        raise TypeError(f"Pool setting {name} must be a number, not {type(value).__name__}")
    return float(value)


# The signal mask is set through libc: the signal module's own call turns
# every signal number into an enum, which a call per job would pay for.
_libc = ctypes.CDLL(None, use_errno=True)
_SigSet = ctypes.c_uint64 * 16  # sigset_t, 1024 bits on Linux
for _name in ("sigemptyset", "sigaddset"):
    getattr(_libc, _name).argtypes = [ctypes.c_void_p] + [ctypes.c_int] * (_name == "sigaddset")
_libc.pthread_sigmask.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
_BLOCK = int(signal.SIG_BLOCK)
_SETMASK = int(signal.SIG_SETMASK)
_MASKS = {}  # the signals held -> their sigset
_OLD_MASK = _SigSet()  # the mask before the holding


def _held_mask():
    """The sigset of the termination signals whose handler is Python's;
    None when there is none, or outside the main thread (where Python's
    handlers do not run)."""
    if threading.current_thread() is not threading.main_thread():
        return None
    held = tuple(s for s in _TERMINATION_SIGNALS if callable(signal.getsignal(s)))
    if not held:
        return None
    mask = _MASKS.get(held)
    if mask is None:
        mask = _SigSet()
        _libc.sigemptyset(mask)
        for s in held:
            _libc.sigaddset(mask, int(s))
        _MASKS[held] = mask
    return mask


class _HeldSignals:
    """Holds back, while the library runs, the termination signals whose
    handler is Python's (`mask`, else as they are now): they reach
    Python's handler when it returns, which raises there (Ctrl-C:
    KeyboardInterrupt)."""

    __slots__ = ("_mask", "_old")

    def __init__(self, mask=False):
        self._mask = _held_mask() if mask is False else mask
        self._old = None

    def __enter__(self):
        if self._mask is not None:
            # One buffer will do: only the main thread holds signals, and
            # no holding is inside another.
            self._old = _OLD_MASK
            _libc.pthread_sigmask(_BLOCK, self._mask, self._old)
        return self

    def __exit__(self, *_):
        if self._old is not None:
            _libc.pthread_sigmask(_SETMASK, self._old, None)
        return False


def _as_population(X, what):
    """X as a C-contiguous float64 array of shape (n, k): X itself when it
    is one already."""
    X = np.ascontiguousarray(X, dtype=np.float64)
    if X.ndim != 2:
        raise ValueError(f"{what} needs an array of shape (n, k), not of shape {X.shape}")
    return X


class Pool:
    """A pool of worker tasks: Pool(program="torvo", workers=5, ...).

    Every setting of the C pool is a keyword (README.md, "Your own
    master"): Pool.SETTINGS lists them as (name, kind, default), kind
    "text" (a str or path; None: the default), "int" or "real", in the
    order of the C struct, generated with it. An unknown keyword raises
    TypeError; a value the library refuses raises communicate.BadSettings.
    The workers are started here; close() (or the end of a with block, or
    the pool's garbage collection) stops them.
    """

    SETTINGS = tuple(
        (name, {"c_char_p": "text", "c_int32": "int", "c_double": "real"}[kind], default)
        for name, kind, default in SETTINGS
    )

    def __init__(self, **settings: Any) -> None:
        self._handle = None
        self._stash = collections.OrderedDict()  # id -> JobResult, taken for wait
        self._scratch = np.empty(_constants.MAX_VALUES, dtype=np.float64)
        c_settings = _Settings()
        lib.comm_pool_settings_init(ctypes.byref(c_settings))
        self._texts = []  # the settings' bytes, alive as long as the pool
        for name, value in settings.items():
            if name not in _KINDS:
                raise TypeError(f"Pool() got an unexpected keyword argument '{name}'")
            value = _setting_value(name, value)
            if _KINDS[name] == "c_char_p":
                self._texts.append(value)
            setattr(c_settings, name, value)
        handle = _pool_p()
        # A signal let through at the end of the block finds the pool kept,
        # to be closed when it is collected.
        with _HeldSignals():
            status = lib.comm_pool_open(ctypes.byref(c_settings), ctypes.byref(handle))
            if status == _OK:
                self._handle = handle
        _check(status)

    # ---- open and close ----

    @property
    def closed(self) -> bool:
        """True once the pool is closed (or never opened)."""
        return self._handle is None

    def _open_handle(self):
        if self._handle is None:
            raise Error.of(
                next(v for v, name, _ in _constants.STATUSES if name == "not_open"),
                "the pool is closed",
            )
        return self._handle

    def close(self) -> None:
        """Stops the workers (a worker still computing a job is killed),
        ends the journal, job log and summary, halts a private virtual
        machine. Raises when something of the run could not be written;
        the pool is closed all the same. Closing a closed pool does
        nothing."""
        if self._handle is None:
            return
        handle, self._handle = self._handle, None
        self._stash.clear()
        with _HeldSignals():
            status = lib.comm_pool_close(handle)
        _check(status)

    def __enter__(self) -> Pool:
        return self

    def __exit__(self, kind: Any, error: Optional[BaseException], trace: Any) -> bool:
        if error is None:
            self.close()
            return False
        # An exception goes on out of the block: a failure of the close is
        # told with it, not in its place.
        try:
            self.close()
        except Error as closing:
            note = f"and closing the pool failed: {closing.name}: {closing.message}"
            if hasattr(error, "add_note"):
                error.add_note(note)
            else:
                print(f"communicate: {note}", file=sys.stderr)
        return False

    def __del__(self):
        if getattr(self, "_handle", None) is None:
            return
        try:
            self.close()
        except Exception:  # nothing can be raised out of a collection
            pass

    def __repr__(self) -> str:
        if self._handle is None:
            return "<communicate.Pool closed>"
        return f"<communicate.Pool workers={self.workers} pending={self.pending}>"

    # ---- what it holds ----

    @property
    def workers(self) -> int:
        """The members of the pool (lost ones included); 0 when closed."""
        if self._handle is None:
            return 0
        return lib.comm_pool_workers(self._handle)

    @property
    def pending(self) -> int:
        """Jobs submitted whose result has not been taken."""
        if self._handle is None:
            return 0
        return lib.comm_pool_pending(self._handle) + len(self._stash)

    @property
    def status_url(self):
        """The status page's address with the run's token
        ("http://127.0.0.1:PORT/?token=..."), None when the pool was
        opened without status= or is closed."""
        if self._handle is None:
            return None
        return (lib.comm_pool_status_url(self._handle) or b"").decode() or None

    def status(self):
        """The run as the status page's /api/status tells it (a dict: run,
        jobs, rate, hosts, workers, failed; README.md, "The status page"),
        taken without HTTP; None without a page."""
        if self._handle is None:
            return None
        text = lib.comm_pool_status_json(self._handle) or b""
        return json.loads(text) if text else None

    # ---- jobs one by one ----

    def submit(self, x: ArrayLike) -> Union[int, NDArray[np.int64]]:
        """Submits one individual, x of shape (k,), and returns its id (an
        int); or n individuals, x of shape (n, k), and returns their ids
        (an int64 array, consecutive)."""
        handle = self._open_handle()
        x = np.ascontiguousarray(x, dtype=np.float64)
        if x.ndim not in (1, 2):
            raise ValueError(f"submit needs an array of shape (k,) or (n, k), not {x.shape}")
        n, k = (1, x.shape[0]) if x.ndim == 1 else x.shape
        first = self._submit(handle, x, n, k)
        if x.ndim == 1:
            return first
        return np.arange(first, first + n, dtype=np.int64)

    def _submit(self, handle, x, n, k):
        """comm_pool_submit of the n rows of x; the first id. Jobs whose
        ids a signal kept from the caller are cancelled."""
        first = _job_id()
        try:
            with _HeldSignals():
                status = lib.comm_pool_submit(
                    handle, x.ctypes.data_as(_double_p), n, k, ctypes.byref(first)
                )
        except BaseException:
            if first.value > 0:
                self._cancel_quietly(handle, first.value, n)
            raise
        _check(status)
        return first.value

    def _wait_once(self, handle, timeout, into, capacity, mask):
        """One call of comm_pool_wait: (status, id, m, failed). A result
        taken when a signal raises as the call ends is kept for wait()."""
        job = _job_id()
        m = ctypes.c_int32()
        outcome = ctypes.c_int32()
        status = None
        try:
            with _HeldSignals(mask):
                status = lib.comm_pool_wait(
                    handle, timeout, ctypes.byref(job), into, capacity, ctypes.byref(m),
                    ctypes.byref(outcome)
                )
        except BaseException:
            if status == _OK:
                values = np.ctypeslib.as_array(into, shape=(max(m.value, 1),))[: m.value]
                failed = outcome.value == _constants.OUTCOME_FAILED
                self._stash[job.value] = JobResult(job.value, values.copy(), failed)
            raise
        return status, job.value, m.value, outcome.value == _constants.OUTCOME_FAILED

    def _take_any(self, handle, timeout, into=None, capacity=0, mask=False):
        """The next finished job from the library, in slices: (id, m,
        failed), its values in `into` (else the scratch); None when nothing
        came within `timeout` seconds (None: as long as it takes)."""
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        if mask is False:
            mask = _held_mask()
        if into is None:
            into = self._scratch.ctypes.data_as(_double_p)
            capacity = self._scratch.shape[0]
        while True:
            left = _SLICE if deadline is None else min(_SLICE, deadline - time.monotonic())
            status, job, m, failed = self._wait_once(handle, max(left, 0.0), into, capacity, mask)
            if status == _OK:
                return job, m, failed
            if status == _DOES_NOT_FIT:
                return job, -m, failed  # told, left in the pool: taken again with room
            if status != _TIMEOUT:
                raise _error(status)
            if deadline is not None and time.monotonic() >= deadline:
                return None

    def wait(self, timeout: Optional[float] = None) -> Optional[JobResult]:
        """The next job that finished, as a JobResult(id, values, failed);
        None when none finished within `timeout` seconds (None: as long as
        it takes; 0: only looks). Raises communicate.Idle when no job is
        submitted whose result has not been taken."""
        handle = self._open_handle()
        if self._stash:
            return self._stash.popitem(last=False)[1]
        taken = self._take_any(handle, timeout)
        if taken is None:
            return None
        job, m, failed = taken
        return JobResult(job, self._scratch[:m].copy(), failed)

    def cancel(self, job: int) -> None:
        """Drops job `job`: a job that waits is not started; one that runs
        has its result dropped when it comes. It never comes out of wait().
        Raises communicate.UnknownJob for a job that neither waits nor
        runs (its result taken, or cancelled before)."""
        handle = self._open_handle()
        if self._stash.pop(int(job), None) is not None:
            return
        with _HeldSignals():
            status = lib.comm_pool_cancel(handle, int(job))
        _check(status)

    # ---- a population at once ----

    def evaluate(
        self, X: ArrayLike, return_failed: bool = False
    ) -> Union[NDArray[np.float64], Tuple[NDArray[np.float64], NDArray[np.bool_]]]:
        """Evaluates the individuals, the rows of X (array-like of shape
        (n, k); a C-contiguous float64 array is passed as it is, anything
        else converted once) and returns their results, a float64 array of
        shape (n, m), row p for individual p.

        An individual that failed (lost with its worker 3 times, with the
        pool set to go on after it: failed="return") has a row of NaN; with
        return_failed=True the call returns (Y, failed), failed a bool
        array (n,) that marks them (a NaN in a result that came is a
        result). With the default failed="stop" such a loss raises
        communicate.JobLost and stops the pool.

        Results of jobs submitted earlier that finish meanwhile are kept for
        wait(). When the call raises (KeyboardInterrupt too), the jobs of
        the population not yet finished are cancelled."""
        handle = self._open_handle()
        X = _as_population(X, "evaluate")
        n, k = X.shape
        first = self._submit(handle, X, n, k)
        arrived = np.empty(n, dtype=np.int64)  # the ids in the order they came
        failed = np.zeros(n, dtype=bool)
        rows = None  # the results in the order they came, (n, m) once m is known
        count = 0
        mask = _held_mask()
        try:
            while count < n:
                if rows is None:
                    into, capacity = None, 0
                else:
                    into = rows[count:].ctypes.data_as(_double_p)
                    capacity = rows.shape[1]
                job, m, job_failed = self._take_any(handle, None, into, capacity, mask)
                if not first <= job < first + n:
                    self._keep_for_wait(handle, job, m, job_failed, rows, count)
                    continue
                if job_failed:
                    failed[job - first] = True
                elif rows is None:
                    rows = np.empty((n, m), dtype=np.float64)
                    rows[count] = self._scratch[:m]
                elif m != rows.shape[1]:
                    self._refuse_shape(handle, job, m, rows.shape[1])
                arrived[count] = job - first
                count += 1
        except BaseException:
            self._cancel_quietly(handle, first, n, arrived[:count])
            raise
        if rows is None:  # every one failed, or none was given
            rows = np.empty((n, 0), dtype=np.float64)
        Y = np.empty_like(rows)
        Y[arrived] = rows
        Y[failed] = np.nan
        return (Y, failed) if return_failed else Y

    def _keep_for_wait(self, handle, job, m, job_failed, rows, count):
        """A result of a job submitted before evaluate: kept for wait()."""
        if m < 0:  # it did not fit the row: taken again into the scratch
            job, m, job_failed = self._take_any(handle, None)
        elif rows is not None:
            self._scratch[:m] = rows[count, :m]
        self._stash[job] = JobResult(job, self._scratch[:m].copy(), job_failed)

    def _refuse_shape(self, handle, job, m, expected):
        if m < 0:  # more values than the others: leave it no more in the pool
            self._take_any(handle, None)
            m = -m
        raise Error.of(
            next(v for v, name, _ in _constants.STATUSES if name == "bad_result"),
            f"job {job} has {m} values where the population's other results have {expected}",
        )

    def _cancel_quietly(self, handle, first, n, done=()):
        """Cancels jobs first .. first+n-1 but those in `done` (offsets),
        and drops those kept for wait()."""
        taken = set(np.asarray(done, dtype=np.int64).tolist())
        with _HeldSignals():
            for offset in range(n):
                if offset in taken:
                    continue
                if self._stash.pop(first + offset, None) is None:
                    lib.comm_pool_cancel(handle, first + offset)  # a stopped pool refuses

    @overload
    def map_program(self, rows: Iterable[ArrayLike], /) -> List[float]: ...

    @overload
    def map_program(
        self, function: Optional[Callable[..., Any]], rows: Iterable[ArrayLike], /
    ) -> List[float]: ...

    def map_program(self, *arguments: Any) -> List[float]:
        """The pool's program as a map: map_program(rows) evaluates the rows
        (each an individual of k values) on the workers and returns, in the
        order of the rows, the first value of each result as a float; a
        failed row's value is NaN.

        map_program(function, rows) is the same call in the form of a
        map(function, iterable), for an optimiser that takes a map as its
        workers (SciPy: differential_evolution(objective, bounds,
        workers=pool.map_program)): `function` is not called, the pool's
        program is the objective, and the caller's objective must compute
        what the program computes."""
        if len(arguments) == 1:
            rows = arguments[0]
        elif len(arguments) == 2:
            rows = arguments[1]
        else:
            raise TypeError(
                f"map_program takes rows or (function, rows), not {len(arguments)} arguments"
            )
        return self._map_rows(rows)

    def map(
        self, function: Callable[..., Any], rows: Optional[Iterable[ArrayLike]] = None
    ) -> List[float]:
        """The pool's program over `rows` for SciPy, whose optimisers call
        workers(objective, rows) with the objective wrapped in one of their
        own classes (differential_evolution(..., workers=pool.map)):
        map_program(rows), `function` not called.

        The pool runs its program, not Python functions: any other
        `function` raises TypeError (a program evaluated in its place would
        be a silent surprise). pool.map_program(rows) evaluates the program
        whatever the caller; the built-in map calls a function in this
        process."""
        if rows is None:
            raise TypeError(
                "Pool.map takes (function, rows) as SciPy's workers= gives them; "
                "pool.map_program(rows) evaluates the pool's program over rows"
            )
        if not _is_scipy_objective(function):
            raise TypeError(
                f"Pool.map does not call {_describe(function)}: the pool evaluates its "
                f"program on the workers. Use pool.map_program(rows) (or "
                f"workers=pool.map_program) for the program's values, or the built-in "
                f"map to call a Python function here"
            )
        return self._map_rows(rows)

    def _map_rows(self, rows):
        rows = rows if isinstance(rows, np.ndarray) else list(rows)
        if len(rows) == 0:
            return []
        X = _as_population(rows, "map")
        Y, failed = self.evaluate(X, return_failed=True)
        if Y.shape[1] == 0:
            if not failed.all():
                raise Error.of(
                    next(v for v, name, _ in _constants.STATUSES if name == "bad_result"),
                    "map needs results of at least one value: the program gave none",
                )
            return [float("nan")] * X.shape[0]
        return Y[:, 0].tolist()


def _is_scipy_objective(function):
    """Whether `function` is SciPy's wrapper of an objective, which its
    optimisers hand to workers= (a class of SciPy's whose name ends in
    Wrapper: _FunctionWrapper, _ScalarFunctionWrapper, _Brute_Wrapper)."""
    kind = type(function)
    module = getattr(kind, "__module__", "") or ""
    return (module == "scipy" or module.startswith("scipy.")) and kind.__name__.endswith(
        "Wrapper"
    )


def _describe(function):
    name = getattr(function, "__qualname__", None) or getattr(function, "__name__", None)
    if name is not None and callable(function):
        return f"the function {name}"
    return f"a {type(function).__name__} ({function!r:.40})"
