"""Shared helpers of the Python package's tests.

The tests run under CTest (tests/python/CMakeLists.txt), which names the
build in the environment:
  PYTHONPATH                 the build tree's package (build/python)
  COMMUNICATE_TEST_BIN       the built programs (build/bin)
  COMMUNICATE_TEST_SOURCE    the project's source directory
  COMMUNICATE_TEST_INCLUDE   the generated C headers (contract.h, ...)
  COMMUNICATE_TEST_PACKAGE   the package tests' work directory (install
                             prefix, unpacked .deb)
  COMMUNICATE_TEST_PYTHON_DIR where the package is installed, relative to
                             the prefix
  COMMUNICATE_TEST_SANITIZED set when the library is built with the
                             sanitizers, whose runtime Python cannot load:
                             the tests are then skipped (exit status 77)

Tests that need PVM start their own private virtual machine (VirtualMachine:
its own PVM_TMP, a hostfile with ep= and wd=, PVM_ALLOW_ROOT=1) and halt it
afterwards. The daemon starts with the test's environment less PYTHONPATH,
TORVO_OUT and the test's own variables, as a daemon started earlier by a
user would: what the workers need must reach them through the master's
export list.
"""

import ctypes
import os
import re
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

BIN = Path(os.environ.get("COMMUNICATE_TEST_BIN", "."))
SOURCE = Path(os.environ.get("COMMUNICATE_TEST_SOURCE", Path(__file__).resolve().parents[2]))
INCLUDE = Path(os.environ.get("COMMUNICATE_TEST_INCLUDE", "."))
PACKAGE_WORK = Path(os.environ.get("COMMUNICATE_TEST_PACKAGE", "."))
PYTHON_TORVO = SOURCE / "examples/workers/python/torvo.py"
TEST_WORKER = Path(__file__).resolve().parent / "workers/pyworker.py"

# A wide safety net for a run of the master; no test depends on it.
RUN_LIMIT = 120


def pytest_sessionstart(session):
    if os.environ.get("COMMUNICATE_TEST_SANITIZED"):
        pytest.exit(
            "skipped: the library is built with the sanitizers, whose runtime must come first "
            "in a program; Python cannot load it",
            returncode=77,
        )


def wait_for(predicate, limit=20.0):
    """Polls `predicate` every 20 ms until it holds or `limit` seconds have
    passed (a safety net, not a timing); returns whether it held."""
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def _die_with_parent():
    # The daemon goes when the test process goes (a CTest time-out), and
    # takes its tasks with it.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class VirtualMachine:
    """A private pvmd: PVM_TMP of its own, hostfile `* ep=EP wd=WD`."""

    def __init__(self, ep, wd, daemon_env=None):
        self.tmp = tempfile.mkdtemp(prefix="pyvm.")
        self.address_file = Path(self.tmp) / f"pvmd.{os.getuid()}"
        self.log = Path(self.tmp) / f"pvml.{os.getuid()}"
        hostfile = Path(self.tmp) / "hostfile"
        hostfile.write_text(f"* ep={ep} wd={wd}\n")
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TORVO_OUT")}
        env = {k: v for k, v in env.items() if not k.startswith(("COMMUNICATE_", "PYWORKER_"))}
        env.update(daemon_env or {})
        env.update(PVM_TMP=self.tmp, PVM_ALLOW_ROOT="1")
        with open(Path(self.tmp) / "pvmd.out", "wb") as out:
            self.daemon = subprocess.Popen(
                ["pvmd", str(hostfile)],
                stdout=out,
                stderr=subprocess.STDOUT,
                env=env,
                start_new_session=True,
                preexec_fn=_die_with_parent,
            )
        up = wait_for(lambda: self._has_address() or self.daemon.poll() is not None, 15)
        if not (up and self._has_address()):
            self.halt()
            raise RuntimeError(f"pvmd did not come up in {self.tmp}")

    def _has_address(self):
        try:
            return self.address_file.stat().st_size > 0
        except OSError:
            return False

    def env(self, **more):
        """The environment of a program run on this virtual machine."""
        env = dict(os.environ)
        env.update(PVM_TMP=self.tmp, PVM_ALLOW_ROOT="1")
        env.update(more)
        return env

    def daemon_log(self):
        try:
            return self.log.read_text(errors="replace")
        except OSError:
            return ""

    def halt(self):
        if self.daemon is not None:
            # On SIGTERM pvmd kills its tasks, removes its address file and ends.
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(self.daemon.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.daemon.wait()
            self.daemon = None
        subprocess.run(["rm", "-rf", self.tmp], check=False)


def environment_without_pythonpath():
    """This environment less PYTHONPATH, for workers that must not find the
    package; skips the test where Debian's python3 finds it anyway."""
    plain = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    installed = subprocess.run(["/usr/bin/python3", "-c", "import communicate"], env=plain,
                               capture_output=True, check=False)
    if installed.returncode == 0:
        pytest.skip("the package is installed where Debian's python3 finds it with no PYTHONPATH")
    return plain


def place_example_input(directory):
    for name in ("seq_d.in", "seq_t.in"):
        (Path(directory) / name).write_bytes((SOURCE / "examples" / name).read_bytes())


def processes_of(script, pvm_tmp):
    """Pids of the live processes that run the Python script `script` on the
    virtual machine of `pvm_tmp` (a task's /proc/<pid>/exe is python3)."""
    script = os.path.realpath(script)
    wanted = f"PVM_TMP={pvm_tmp}".encode()
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            if stat[stat.rindex(")") + 2] == "Z":
                continue
            arguments = (entry / "cmdline").read_bytes().split(b"\0")
            environ = (entry / "environ").read_bytes().split(b"\0")
        except (OSError, ValueError, IndexError):
            continue
        names = {os.path.realpath(a.decode(errors="replace")) for a in arguments[1:3] if a}
        if script in names and wanted in environ:
            pids.append(int(entry.name))
    return pids


def task_files(directory, prefix="torvo_std"):
    """The task output files in `directory` whose names begin with
    `prefix`: {name: text}."""
    directory = Path(directory)
    if not directory.is_dir():
        return {}
    return {
        p.name: p.read_text(errors="replace")
        for p in sorted(directory.iterdir())
        if p.name.startswith(prefix)
    }


def records(text):
    """The records of a task output file, each on one line: a record's text
    goes on after a line end and a blank where it reaches column 80."""
    lines = []
    wrapped = False
    for line in text.splitlines():
        if wrapped and line.startswith(" "):
            lines[-1] += line[1:]
        else:
            lines.append(line)
        wrapped = len(line) == 80
    return lines


def normalised(text, out_dir):
    """A task output file with its task ids, its directory and its job
    count put as words, and runs of blanks as one: what must not differ
    between two runs of the same population."""
    text = text.replace(str(out_dir), "OUT")
    text = re.sub(r"_std[0-9]+", "_stdTID", text)
    text = re.sub(r"mptid= +-?[0-9]+", "mptid= MPTID", text)
    text = re.sub(r"jobs done= +[0-9]+", "jobs done= N", text)
    return re.sub(r" +", " ", text)


def jobs_done(files):
    """The jobs that the "jobs done=" records of task output files tell."""
    return sum(int(m) for t in files.values() for m in re.findall(r"jobs done= +([0-9]+)", t))


class Run:
    """What one run of the master left."""

    def __init__(self, completed, directory, out_dir):
        self.status = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr.decode(errors="replace")
        self.directory = Path(directory)
        self.out_dir = Path(out_dir)

    @property
    def fort1(self):
        return (self.directory / "fort.1").read_text(errors="replace")

    def task_files(self):
        return task_files(self.out_dir)

    def workers(self):
        """The task output files, normalised, by member index."""
        files = {}
        for text in self.task_files().values():
            me = re.search(r"me= +([0-9]+)", text)
            files[int(me.group(1)) if me else -1] = normalised(text, self.out_dir)
        return files


def run_master(vm, directory, options=(), env=None, master=None, wait_for_workers=5):
    """Runs the master with `options` in `directory` (input placed there,
    task output files in directory/out) on `vm`; waits until
    `wait_for_workers` task output files hold "jobs done=" (the workers
    write it after the master has ended), when the run completed."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    place_example_input(directory)
    out_dir = directory / "out"
    completed = subprocess.run(
        [str(master or BIN / "master"), *options],
        cwd=directory,
        env=vm.env(TORVO_OUT=str(out_dir), **(env or {})),
        capture_output=True,
        timeout=RUN_LIMIT,
        check=False,
    )
    run = Run(completed, directory, out_dir)
    if run.status == 0 and wait_for_workers:
        wait_for(
            lambda: sum("jobs done=" in t for t in run.task_files().values()) >= wait_for_workers
        )
    return run


@pytest.fixture
def tmp():
    """A fresh directory with a short path: a task output file's path holds
    at most 100 characters, more than pytest's tmp_path leaves."""
    directory = Path(tempfile.mkdtemp(prefix="pyt."))
    yield directory
    subprocess.run(["rm", "-rf", str(directory)], check=False)


@pytest.fixture
def vm(tmp):
    """A private virtual machine whose hosts find the built programs (ep=)
    and run their tasks in tmp/run (wd=)."""
    run_dir = tmp / "run"
    run_dir.mkdir()
    machine = VirtualMachine(BIN, run_dir)
    machine.run_dir = run_dir
    yield machine
    machine.halt()
