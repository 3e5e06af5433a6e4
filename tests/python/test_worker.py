"""Workers in Python (communicate.worker.serve) under the C master, on a
private virtual machine whose daemon has no PYTHONPATH: the workers get it
through the master's export list (master --export PYTHONPATH)."""

import os
import re
import signal
import subprocess

import pytest

from conftest import (
    BIN,
    PYTHON_TORVO,
    RUN_LIMIT,
    TEST_WORKER,
    VirtualMachine,
    environment_without_pythonpath,
    jobs_done,
    place_example_input,
    processes_of,
    records,
    run_master,
    task_files,
    wait_for,
)


@pytest.fixture
def reference(vm):
    """The run of the master with the built C++ torvo."""
    run = run_master(vm, vm.run_dir / "torvo")
    assert run.status == 0, run.err
    assert len(run.workers()) == 5
    return run


def python_worker(script, *more):
    return ["-w", str(script), "--export", "PYTHONPATH", *more]


def test_torvo_in_python_prints_what_torvo_prints(vm, reference):
    run = run_master(vm, vm.run_dir / "python", python_worker(PYTHON_TORVO))
    assert run.status == 0, run.err
    assert run.err == ""
    assert run.out == reference.out
    assert run.workers() == reference.workers()
    assert jobs_done(run.task_files()) == jobs_done(reference.task_files())


def test_torvo_in_python_computes_the_values_of_the_model_to_the_last_bit(tmp):
    # torvo_bits_master spawns "torvo" by name: here the example script,
    # through a link on the ep= path.
    ep = tmp / "ep"
    ep.mkdir()
    (ep / "torvo").symlink_to(PYTHON_TORVO)
    machine = VirtualMachine(ep, tmp)
    try:
        bits = subprocess.run(
            [str(BIN / "torvo_bits_master")],
            cwd=tmp,
            env=machine.env(TORVO_OUT=str(tmp / "out"), PVM_EXPORT="TORVO_OUT:PYTHONPATH"),
            capture_output=True,
            text=True,
            timeout=RUN_LIMIT,
            check=False,
        )
    finally:
        machine.halt()
    assert bits.returncode == 0, bits.stdout + bits.stderr
    assert re.search(r"values equal= +2000\n", bits.stdout), bits.stdout


def test_without_the_export_the_workers_cannot_start_and_the_run_stops(vm):
    environment_without_pythonpath()
    run = run_master(vm, vm.run_dir / "python", ["-w", str(PYTHON_TORVO)])
    assert run.status == 1
    assert re.search("every worker task was lost|worker tasks were lost", run.err), run.err
    assert "No module named 'communicate'" in vm.daemon_log()


# A function that raises, or returns what is no result: every job of every
# worker fails, so the master stops (a job lost 3 times, or no worker left
# when the losses spread over several jobs) and each worker's
# task output file ends with the ERROR record that names the fault (and,
# for an exception, where it was raised).
RAISED_AT = " at .*pyworker\\.py line [0-9]+, in model"
RETURNED = ": give a sequence of 0 to 10000 floats"
FAULTS = [
    ("raise", ["ERROR serve: model raised ValueError: no model for 20 values", RAISED_AT]),
    ("nul", [r"ERROR serve: model raised ValueError: a NUL \\0 in the text", RAISED_AT]),
    ("exit", ["ERROR serve: model raised SystemExit: 3", RAISED_AT]),
    ("shape", ["ERROR serve: model returned an array of shape \\(2, 10\\)" + RETURNED]),
    ("too_many", ["ERROR serve: model returned 10001 values" + RETURNED]),
    ("text", ["ERROR serve: model returned values of type <U3 \\(list\\)" + RETURNED]),
]


@pytest.mark.parametrize("mode,errors", FAULTS, ids=[mode for mode, _ in FAULTS])
def test_a_failing_function_ends_its_worker_with_an_error_record(vm, mode, errors):
    run = run_master(
        vm,
        vm.run_dir / mode,
        python_worker(TEST_WORKER, "--export", "PYWORKER_MODE", "-n", "2"),
        env={"PYWORKER_MODE": mode},
    )
    assert run.status == 1, run.err
    assert "ERROR x_cque_c:" in run.out.decode()
    # Every worker that took a job ended on it (a replacement that the
    # stopping master killed as it started took none).
    failed = [text for text in run.task_files().values() if "ERROR serve:" in text]
    assert len(failed) >= 3
    for text in failed:
        last = records(text)[-len(errors) - 1 :]
        expected = [f" {error}$" for error in errors + [" in job 1 of this worker"]]
        assert all(map(re.match, expected, last)), text
    assert len(re.findall(r"LOST member", run.fort1)) >= 3
    # The traceback went to standard error: the daemon's log.
    if mode in ("raise", "exit"):
        assert "Traceback (most recent call last)" in vm.daemon_log()


def test_a_worker_that_fails_once_costs_only_its_job(vm, reference, tmp):
    run = run_master(
        vm,
        vm.run_dir / "once",
        python_worker(TEST_WORKER, "--export", "PYWORKER_MODE", "--export", "PYWORKER_DIR"),
        env={"PYWORKER_MODE": "raise_once", "PYWORKER_DIR": str(tmp)},
    )
    assert run.status == 0, run.err
    assert run.out == reference.out
    failed = [t for t in run.task_files().values() if "ERROR serve:" in t]
    assert len(failed) == 1
    assert " ERROR serve: model raised ZeroDivisionError: float division by zero" in failed[0]
    assert len(re.findall(r"LOST member", run.fort1)) == 1
    assert len(re.findall(r"REPLACED member", run.fort1)) == 1


def test_workers_end_when_their_master_is_killed(vm, reference, tmp):
    # Two workers: the first job of the run waits in its worker until the
    # test releases it; the other worker does every other job and then
    # waits for the next. The master, waiting for the held job, is killed:
    # one worker is in its job, the other in its receive. Both must end.
    jobs = int(re.search(rb"ipopsize= +([0-9]+)", reference.out).group(1))
    directory = vm.run_dir / "killed"
    directory.mkdir()
    place_example_input(directory)
    env = vm.env(TORVO_OUT=str(directory / "out"), PYWORKER_MODE="gate", PYWORKER_DIR=str(tmp))
    options = python_worker(TEST_WORKER, "--export", "PYWORKER_MODE", "--export", "PYWORKER_DIR")
    master = subprocess.Popen(
        [str(BIN / "master"), "-n", "2", *options],
        cwd=directory,
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    try:
        log = tmp / "jobs"
        done = lambda: len(log.read_text().splitlines()) if log.exists() else 0  # noqa: E731
        assert wait_for(lambda: done() == jobs - 1, RUN_LIMIT), f"{done()} of {jobs} jobs done"
        assert len(processes_of(TEST_WORKER, vm.tmp)) == 2
        master.send_signal(signal.SIGKILL)
        assert master.wait(RUN_LIMIT) == -signal.SIGKILL
    finally:
        if master.poll() is None:
            master.kill()
            master.wait()
        (tmp / "release").touch()
    assert wait_for(lambda: not processes_of(TEST_WORKER, vm.tmp), RUN_LIMIT)
    files = task_files(directory / "out")
    assert len(files) == 2
    for name, text in files.items():
        assert " ERROR x_rdat_p: parent task ended" in text, f"{name}:\n{text}"
        assert "jobs done=" not in text
    assert done() == jobs  # the held job was finished, its result sent to no one


SERVE_STEPS = (
    "hello 0 1000\n"
    "job 3: 2 5 -6\n"
    "chunk 1 of 3: ok\n"
    "chunk 7 of 20: ok\n"
    "chunk 1000 of 20: ok\n"
    "chunk 2 of 0: ok\n"
)


@pytest.mark.parametrize("fail", [False, True], ids=["to the stop notice", "a failing job"])
def test_the_serve_loop_takes_single_jobs_and_chunks(tmp, fail):
    # serve_master speaks the chunk protocol to one task of the program it
    # names: here the test worker, through a link on the ep= path.
    ep = tmp / "ep"
    ep.mkdir()
    (ep / "pyserve").symlink_to(TEST_WORKER)
    out = tmp / "out"
    machine = VirtualMachine(ep, tmp, {
        "PYTHONPATH": os.environ["PYTHONPATH"],
        "PYWORKER_MODE": "twice",
        "TORVO_OUT": str(out),
    })
    try:
        run = subprocess.run(
            [str(BIN / "serve_master"), "pyserve", *(["fail"] if fail else [])],
            cwd=tmp,
            env=machine.env(),
            capture_output=True,
            text=True,
            timeout=RUN_LIMIT,
        )
        assert run.returncode == 0, run.stdout + run.stderr
        assert run.stdout == SERVE_STEPS + ("failed: the task ended\n" if fail else "stopped\n")
        def text():
            files = task_files(out)
            return next(iter(files.values())) if len(files) == 1 else ""

        if fail:
            assert wait_for(lambda: "ERROR serve:" in text()), text()
            assert " ERROR serve: model raised ValueError: a job of -1" in text(), text()
            assert "jobs done=" not in text()
        else:
            assert wait_for(lambda: "jobs done=" in text()), text()
            assert jobs_done(task_files(out)) == 1 + 1 + 7 + 1000 + 2
    finally:
        machine.halt()
