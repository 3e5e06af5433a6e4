"""communicate.Pool, the pool for optimisers in Python, on private virtual
machines that each pool starts (vm="private") in a directory of the tests'
own (TMPDIR), which must be empty again when a test ends: no daemon, no
worker task left. Workers: torvo (C++), serve_c_worker (C, 2v for every
value v; a job whose first value is -1 ends the worker) and the Python
test worker (tests/python/workers/pyworker.py), whose models NumPy
reproduces to the last bit.

One process reaches one kind of virtual machine: the cases that need the
daemon running for the user (none, for NoDaemon), or a signal, run in a
Python process of their own."""

import gc
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

import communicate
from conftest import (
    BIN,
    INCLUDE,
    PYTHON_TORVO,
    RUN_LIMIT,
    TEST_WORKER,
    environment_without_pythonpath,
    wait_for,
)

sys.path.insert(0, str(PYTHON_TORVO.parent))
import torvo  # noqa: E402  (the model, as the example worker in Python computes it)

TORVO = BIN / "torvo"
C_WORKER = BIN / "serve_c_worker"


def torvo_model(X):
    return np.array([torvo.evaluate(x) for x in X]).reshape(len(X), -1)


def twice(X):
    return 2.0 * np.asarray(X, dtype=np.float64)


def widest(X):
    """twice, repeated to 10000 values: the most a result holds."""
    return np.array([np.resize(row, 10000) for row in twice(X)]).reshape(len(X), 10000)


def population(n, seed=7):
    """n individuals of torvo's 10 zones: T in 100 .. 5000, rho in 0.1 .. 12."""
    rng = np.random.default_rng(seed)
    low = np.tile([100.0, 0.1], 10)
    high = np.tile([5000.0, 12.0], 10)
    return low + rng.random((n, 20)) * (high - low)


def tasks_under(directory, program=None):
    """Pids of the live processes (but this one) whose environment names
    `directory` as TMPDIR: the private daemon, its keeper and its tasks;
    only those of `program` when given."""
    wanted = f"TMPDIR={directory}".encode()
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if program is not None and os.readlink(entry / "exe") != str(program):
                continue
            stat = (entry / "stat").read_text()
            if stat[stat.rindex(")") + 2] == "Z":
                continue
            if wanted in (entry / "environ").read_bytes().split(b"\0"):
                pids.append(int(entry.name))
        except (OSError, ValueError, IndexError):
            continue
    return pids


@pytest.fixture(scope="module")
def private_base():
    """The TMPDIR of this process's private virtual machines: the library
    names the machine's directory once per process and makes it again
    under the same name for the next one."""
    base = Path(tempfile.mkdtemp(prefix="pyp."))
    yield base
    subprocess.run(["rm", "-rf", str(base)], check=False)


@pytest.fixture
def private(private_base, tmp, monkeypatch):
    """The environment of a pool on a private virtual machine: its
    directory under private_base (TMPDIR), task output files in tmp/out,
    the Python worker's files and the working directory in tmp. At the end nothing may be left: no
    daemon, no task, no directory."""
    monkeypatch.setenv("TMPDIR", str(private_base))
    monkeypatch.setenv("PVM_ALLOW_ROOT", "1")
    monkeypatch.setenv("TORVO_OUT", str(tmp / "out"))
    monkeypatch.setenv("PYWORKER_DIR", str(tmp))
    monkeypatch.chdir(tmp)  # the library's trace file fort.1 goes there
    yield private_base
    gc.collect()
    assert wait_for(lambda: not tasks_under(private_base)), tasks_under(private_base)
    assert wait_for(lambda: not any(private_base.iterdir())), list(private_base.iterdir())


def open_pool(program, mode=None, monkeypatch=None, **settings):
    if mode is not None:
        monkeypatch.setenv("PYWORKER_MODE", mode)
    return communicate.Pool(program=str(program), vm="private", **settings)


# ---- results ----

# (name, program, the test worker's mode, settings, the model in NumPy)
EXACT = [
    ("torvo", TORVO, None, {}, torvo_model),
    ("c", C_WORKER, None, {}, twice),
    ("python", TEST_WORKER, "twice", {"exports": "PYTHONPATH"}, twice),
    ("python_torvo", TEST_WORKER, "torvo", {"exports": "PYTHONPATH"}, torvo_model),
    ("python_widest", TEST_WORKER, "widest", {"exports": "PYTHONPATH"}, widest),
]


@pytest.mark.parametrize("name,program,mode,settings,model", EXACT, ids=[c[0] for c in EXACT])
def test_evaluate_gives_the_model_to_the_last_bit(private, monkeypatch, name, program, mode,
                                                  settings, model):
    X = population(37)
    with open_pool(program, mode, monkeypatch, workers=3, **settings) as pool:
        assert pool.workers == 3
        Y = pool.evaluate(X)
        assert Y.dtype == np.float64 and Y.shape == model(X).shape
        assert np.array_equal(Y, model(X))
        # Any array-like of floats: converted once, the same results.
        for other in (np.asfortranarray(X), X.astype(np.float32), X[:5].tolist(), X[::2]):
            assert np.array_equal(pool.evaluate(other), model(np.asarray(other, np.float64)))
        Y, failed = pool.evaluate(X[:4], return_failed=True)
        assert np.array_equal(Y, model(X[:4])) and failed.dtype == bool and not failed.any()
        assert pool.evaluate(np.empty((0, 20))).shape[0] == 0
        assert pool.pending == 0
    assert pool.closed and pool.workers == 0


def test_evaluate_keeps_the_results_of_jobs_submitted_before_for_wait(private):
    X = population(12)
    with open_pool(C_WORKER, workers=2) as pool:
        one = pool.submit(X[0])
        more = pool.submit(X[1:4])
        assert isinstance(one, int)
        assert list(more) == [one + 1, one + 2, one + 3]
        assert np.array_equal(pool.evaluate(X[4:]), twice(X[4:]))
        assert pool.pending == 4
        results = {r.id: r for r in (pool.wait() for _ in range(4))}
        assert sorted(results) == [one, one + 1, one + 2, one + 3]
        for job, result in results.items():
            assert not result.failed
            assert np.array_equal(result.values, twice(X[job - one]))
        with pytest.raises(communicate.Idle):
            pool.wait()


# ---- failed individuals ----

# A job whose first value is -1 ends its C worker: lost 3 times, it fails.
# Twice in one process, each time on a private virtual machine of its own:
# the second machine gives its workers the task ids the first machine's
# lost workers had, and the second pool must still hear of their ends
# (it waited for ever when the process's watch of lost tasks outlived the
# first machine).
LOSSES = """
import json, sys
import numpy as np
import communicate
X = np.arange(12.0).reshape(6, 2) + 1
X[2, 0] = -1
for _ in range(2):
    said = {}
    with communicate.Pool(program=sys.argv[1], workers=2, vm="private", failed=sys.argv[2],
                          max_replacements=20) as pool:
        try:
            Y, failed = pool.evaluate(X, return_failed=True)
            said["failed"] = failed.tolist()
            said["nan"] = np.isnan(Y[2]).all().item()
            said["exact"] = np.array_equal(Y[~failed], 2 * X[~failed])
            said["again"] = np.isnan(pool.evaluate(X)[2]).all().item()
            said["map"] = pool.map_program([[5.0, 1.0], X[2]])
        except communicate.Error as error:
            said["raised"] = [type(error).__name__, error.status, error.message]
            try:
                pool.evaluate(X)
            except communicate.Error as again:
                said["then"] = type(again).__name__
    print(json.dumps(said), flush=True)
"""

FAILED = [
    ("return", {"failed": [False, False, True, False, False, False], "nan": True,
                "exact": True, "again": True, "map": [10.0, float("nan")]}),
    ("stop", {"raised": ["JobLost", communicate.JobLost.status], "then": "Stopped"}),
]


@pytest.mark.parametrize("setting,expected", FAILED, ids=[c[0] for c in FAILED])
def test_an_individual_lost_three_times(tmp, setting, expected):
    vm_dir = tmp / "vm"
    vm_dir.mkdir()
    env = dict(os.environ, TMPDIR=str(vm_dir), PVM_ALLOW_ROOT="1", TORVO_OUT=str(tmp / "out"))
    run = run_python(LOSSES, env, tmp, arguments=[str(C_WORKER), setting])
    assert run.returncode == 0, run.stderr
    rounds = run.stdout.splitlines()
    assert len(rounds) == 2, run.stdout
    for line in rounds:
        said = json.loads(line)
        if "raised" in said:
            assert "lost with its worker" in said["raised"].pop()
            assert said["raised"] == expected["raised"]
            assert said["then"] == expected["then"]
        else:
            said["map"] = [v if v == v else "nan" for v in said["map"]]
            assert said == dict(expected, map=[10.0, "nan"])
    assert wait_for(lambda: not any(vm_dir.iterdir())), list(vm_dir.iterdir())


# ---- jobs one by one ----


def test_submit_wait_cancel(private, tmp, monkeypatch):
    X = population(3)
    # One worker; the first job of the run waits until tmp/release exists.
    with open_pool(TEST_WORKER, "gate", monkeypatch, workers=1, exports="PYTHONPATH") as pool:
        first = pool.submit(X[0])
        second, third = pool.submit(X[1:3])
        assert pool.pending == 3
        pool.cancel(second)  # it waits behind the first
        assert pool.pending == 2
        assert pool.wait(timeout=0) is None
        assert pool.wait(timeout=0.05) is None
        (tmp / "release").touch()
        results = [pool.wait(), pool.wait(timeout=RUN_LIMIT)]
        assert [r.id for r in results] == [first, third]
        assert np.array_equal(results[0].values, torvo_model(X[:1])[0])
        assert np.array_equal(results[1].values, torvo_model(X[2:])[0])
        assert pool.pending == 0
        for job in (second, first, 12345):
            with pytest.raises(communicate.UnknownJob):
                pool.cancel(job)
        with pytest.raises(communicate.Idle):
            pool.wait(timeout=0)
        with pytest.raises(ValueError):
            pool.submit(np.zeros((2, 2, 2)))
        with pytest.raises(ValueError):
            pool.evaluate(np.zeros(3))


# ---- map, for SciPy ----


def test_map_program_gives_the_first_value_of_each_result(private):
    rows = population(9)
    expected = list(2.0 * rows[:, 0])
    with open_pool(C_WORKER, workers=2) as pool:
        assert pool.map_program(rows) == expected
        assert pool.map_program(iter(list(rows))) == expected
        assert pool.map_program(lambda x: 0.0, rows) == expected  # the function is not called
        assert pool.map_program([]) == []
        assert pool.map_program(abs, []) == []
        with pytest.raises(TypeError, match="rows or \\(function, rows\\)"):
            pool.map_program()
        assert pool.pending == 0


class _Callable:
    def __call__(self, x):
        return 0.0


class _FunctionWrapper:  # SciPy's name, not SciPy's class
    def __call__(self, x):
        return 0.0


# pool.map with what is not SciPy's objective: (name, arguments, words of
# the TypeError). Nothing is evaluated.
MAP_REFUSED = [
    ("lambda", (lambda x: 0.0, [[1.0]]), "does not call the function <lambda>"),
    ("builtin", (abs, [[1.0]]), "does not call the function abs"),
    ("callable object", (_Callable(), [[1.0]]), "does not call a _Callable"),
    ("a wrapper of ours", (_FunctionWrapper(), [[1.0]]), "does not call a _FunctionWrapper"),
    ("numpy ufunc", (np.sqrt, [[1.0]]), "does not call the function sqrt"),
    ("None", (None, [[1.0]]), "does not call a NoneType"),
    ("rows alone", ([[1.0], [2.0]],), "pool.map_program\\(rows\\)"),
]


@pytest.mark.parametrize("arguments,words", [c[1:] for c in MAP_REFUSED],
                         ids=[c[0] for c in MAP_REFUSED])
def test_map_refuses_a_function_it_would_not_call(private, arguments, words):
    with open_pool(C_WORKER, workers=1) as pool:
        with pytest.raises(TypeError, match=words) as raised:
            pool.map(*arguments)
        assert "map_program" in str(raised.value)
        assert pool.pending == 0


@pytest.mark.parametrize("name", ["map_program", "map"])
def test_differential_evolution_with_the_pool_as_its_workers(private, name):
    optimize = pytest.importorskip("scipy.optimize")
    bounds = [(1.0, 2.0), (-1.0, 1.0), (0.0, 3.0)]

    def objective(x):  # what the workers compute, as its first value
        return 2.0 * x[0]

    options = dict(seed=3, maxiter=5, popsize=6, updating="deferred", polish=False)
    local = optimize.differential_evolution(objective, bounds, **options)
    with open_pool(C_WORKER, workers=3) as pool:
        pooled = optimize.differential_evolution(objective, bounds, workers=getattr(pool, name),
                                                 **options)
    assert pooled.fun == local.fun
    assert np.array_equal(pooled.x, local.x)
    assert pooled.nfev == local.nfev


# ---- open, close, errors ----


def test_settings_refused(private):
    cases = [
        (dict(bogus=3), TypeError, "bogus"),
        (dict(workers="5"), TypeError, "workers"),
        (dict(program=5), TypeError, "program"),
        (dict(job_timeout="long"), TypeError, "job_timeout"),
        (dict(vm="nonsense"), ValueError, "private, running"),
        (dict(workers=2**40), ValueError, "32 bits"),
        (dict(journal="a\0b"), ValueError, "NUL"),
        (dict(workers=0), communicate.BadSettings, "0 workers"),
        (dict(job_timeout=-1.0), communicate.BadSettings, "timeout"),
        (dict(chunk=0), communicate.BadSettings, "chunk"),
        (dict(program="/nonexistent/worker", vm="private"), communicate.ProgramNotFound,
         "/nonexistent/worker"),
    ]
    for settings, raised, named in cases:
        with pytest.raises(raised) as error:
            communicate.Pool(**settings)
        assert named in str(error.value), settings
        if isinstance(error.value, communicate.Error):
            assert error.value.status == raised.status


def test_every_setting_of_the_c_struct_is_a_keyword(private):
    header = (INCLUDE / "communicate/pool_settings.h").read_text()
    struct = header[header.index("typedef struct comm_pool_settings {"):]
    struct = struct[: struct.index("} comm_pool_settings;")]
    fields = re.findall(r"^\s*(?:const char\*|int32_t|double) (\w+);", struct, re.M)
    assert [name for name, _, _ in communicate.Pool.SETTINGS] == fields
    # Each by its name, at its default, in one pool.
    given = {name: default for name, _, default in communicate.Pool.SETTINGS}
    given.update(program=str(C_WORKER), vm="private", workers=1)
    with communicate.Pool(**given) as pool:
        assert pool.evaluate([[1.5]])[0, 0] == 3.0


def test_close_on_exception_twice_and_at_collection(private):
    with pytest.raises(RuntimeError):
        with open_pool(C_WORKER, workers=2) as pool:
            assert pool.evaluate([[1.0]])[0, 0] == 2.0
            raise RuntimeError("the optimiser failed")
    assert pool.closed
    assert wait_for(lambda: not tasks_under(private))
    pool.close()  # nothing more to do
    for call in (lambda: pool.evaluate([[1.0]]), lambda: pool.submit([1.0]), pool.wait,
                 lambda: pool.cancel(1)):
        with pytest.raises(communicate.NotOpen):
            call()
    # A pool let go of while open: closed by the collector.
    forgotten = open_pool(C_WORKER, workers=2)
    assert tasks_under(private)
    del forgotten
    gc.collect()
    assert wait_for(lambda: not tasks_under(private))


# ---- in a process of their own ----


def run_python(code, env, tmp, arguments=(), **more):
    return subprocess.run(
        [sys.executable, "-c", code, *arguments],
        cwd=tmp,
        env=env,
        capture_output=True,
        text=True,
        timeout=RUN_LIMIT,
        check=False,
        **more,
    )


def test_no_daemon(tmp):
    nothing = tmp / "nothing"
    nothing.mkdir()
    env = dict(os.environ, PVM_TMP=str(nothing), PVM_ALLOW_ROOT="1")
    code = (
        "import communicate\n"
        "try:\n"
        f"    communicate.Pool(program={str(C_WORKER)!r})\n"
        "except communicate.NoDaemon as error:\n"
        "    print(error.status, error.name)\n"
        "    print(error.message)\n"
    )
    run = run_python(code, env, tmp)
    assert run.returncode == 0, run.stderr
    status, message = run.stdout.split("\n", 1)
    assert status == f"{communicate.NoDaemon.status} no_daemon"
    assert str(nothing) in message


# A pool evaluates jobs that take 60 s each (TORVO_DELAY_MS): the signal
# comes while it waits. (case, signal, the end of the program, its exit
# status, what it says)
INTERRUPTS = [
    ("caught", signal.SIGINT,
     "    try:\n        pool.evaluate(X)\n    except KeyboardInterrupt:\n"
     "        print('interrupted', pool.pending)\nprint('closed', pool.closed)\n",
     0, "interrupted 0\nclosed True\n"),
    ("caught_in_wait", signal.SIGINT,
     "    pool.submit(X)\n    try:\n        pool.wait()\n    except KeyboardInterrupt:\n"
     "        print('interrupted', pool.pending)\n", 0, "interrupted 4\n"),
    ("uncaught", signal.SIGINT, "    pool.evaluate(X)\n", -signal.SIGINT, "KeyboardInterrupt"),
    ("terminated", signal.SIGTERM, "    pool.evaluate(X)\n", -signal.SIGTERM, ""),
]


@pytest.mark.parametrize("case,sent,end,status,said", INTERRUPTS, ids=[c[0] for c in INTERRUPTS])
def test_a_signal_while_the_pool_waits(tmp, case, sent, end, status, said):
    vm_dir = tmp / "vm"
    vm_dir.mkdir()
    env = dict(os.environ, TMPDIR=str(vm_dir), PVM_ALLOW_ROOT="1", TORVO_OUT=str(tmp / "out"),
               TORVO_DELAY_MS="60000")
    code = (
        "import sys, numpy as np, communicate\n"
        "X = np.ones((4, 20))\n"
        f"with communicate.Pool(program={str(TORVO)!r}, workers=2, vm='private') as pool:\n"
        "    print('evaluating', flush=True)\n"
        f"{end}"
    )
    program = subprocess.Popen([sys.executable, "-c", code], cwd=tmp, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert program.stdout.readline() == "evaluating\n"
        # Both workers have started (their jobs take a minute), whatever
        # the pool is doing in between.
        assert wait_for(lambda: len(tasks_under(vm_dir, TORVO.resolve())) == 2, RUN_LIMIT)
        program.send_signal(sent)
        out, err = program.communicate(timeout=RUN_LIMIT)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert program.returncode == status, err
    if status == 0:
        assert out == said, out
    else:
        assert said in err
    assert wait_for(lambda: not tasks_under(vm_dir)), tasks_under(vm_dir)
    assert wait_for(lambda: not any(vm_dir.iterdir())), list(vm_dir.iterdir())


# Ctrl-C while the pool starts 300 workers, which takes seconds: the signal
# comes once the first worker runs. The start ends with KeyboardInterrupt
# long before its last worker, leaving no worker and no daemon.
STARTING = 300


def test_ctrl_c_while_the_pool_starts(tmp):
    vm_dir = tmp / "vm"
    vm_dir.mkdir()
    env = dict(os.environ, TMPDIR=str(vm_dir), PVM_ALLOW_ROOT="1", TORVO_OUT=str(tmp / "out"))
    code = (
        "import communicate\n"
        "try:\n"
        f"    communicate.Pool(program={str(C_WORKER)!r}, workers={STARTING}, vm='private')\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
        "else:\n"
        "    print('started')\n"
    )
    program = subprocess.Popen([sys.executable, "-c", code], cwd=tmp, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    most = 0  # the most workers seen at once

    def ended():
        nonlocal most
        most = max(most, len(tasks_under(vm_dir, C_WORKER.resolve())))
        return program.poll() is not None

    try:
        assert wait_for(lambda: ended() or most > 0, RUN_LIMIT)
        program.send_signal(signal.SIGINT)
        assert wait_for(ended, RUN_LIMIT)
        out, err = program.communicate(timeout=RUN_LIMIT)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert program.returncode == 0, err
    assert out == "interrupted\n", out + err
    assert 0 < most < STARTING // 2, f"{most} workers of {STARTING} were started"
    assert wait_for(lambda: not tasks_under(vm_dir)), tasks_under(vm_dir)
    assert wait_for(lambda: not any(vm_dir.iterdir())), list(vm_dir.iterdir())


# ---- the Python worker under the C pool ----


def test_the_python_worker_under_the_c_pool(vm):
    steps = [f"open:{TEST_WORKER}:3:1:-:-", "eval:30:5:6:0", "eval:7:5:2:0", "close"]
    run = subprocess.run(
        [str(BIN / "pool_c_master"), *steps],
        cwd=vm.run_dir,
        env=vm.env(TORVO_OUT=str(vm.run_dir / "out"), PYWORKER_MODE="worktest",
                   PVM_EXPORT="PYTHONPATH:PYWORKER_MODE"),
        capture_output=True,
        text=True,
        timeout=RUN_LIMIT,
        check=False,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines() == [
        "open 0",
        "eval 1 0 m=6 results=ok",
        "eval 2 0 m=2 results=ok",
        "close 0",
    ], run.stdout + run.stderr


def test_a_python_worker_that_cannot_import_the_package_says_why(tmp):
    # The program and its private virtual machine have no PYTHONPATH and
    # export none: the workers end at their import of the package, saying
    # why on their standard error alone (the daemon's log, which the halt
    # deletes). The pool stops at the first of them with the ImportError.
    plain = environment_without_pythonpath()
    vm_dir = tmp / "vm"
    vm_dir.mkdir()
    private = communicate._constants.VM_PRIVATE
    steps = [f"open:{TEST_WORKER}:3:1:-:-:vm={private}", "eval:6:5:2:0", "close"]
    run = subprocess.run(
        [str(BIN / "pool_c_master"), *steps],
        cwd=tmp,
        env=dict(plain, TMPDIR=str(vm_dir), PVM_ALLOW_ROOT="1", TORVO_OUT=str(tmp / "out"),
                 PYWORKER_MODE="worktest"),
        capture_output=True,
        text=True,
        timeout=RUN_LIMIT,
        check=False,
    )
    lines = run.stdout.splitlines()
    assert run.returncode == 0 and len(lines) == 4, run.stdout + run.stderr
    assert lines[0] == "open 0"
    assert lines[1].startswith(f"eval 1 {communicate.WorkerEnvironment.status} "), lines[1]
    said = lines[2]
    assert re.match(r"message: worker task [0-9]+ ended before its first job", said), said
    assert "ModuleNotFoundError: No module named 'communicate'" in said, said
    assert "PYTHONPATH" in said and "exports" in said, said
    assert lines[3] == "close 0"
    assert wait_for(lambda: not any(vm_dir.iterdir())), list(vm_dir.iterdir())
