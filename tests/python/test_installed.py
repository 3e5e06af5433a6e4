"""The installed Python package: in the prefix of `cmake --install`
(tests/package/install.sh) and in the unpacked Debian package
(tests/package/deb.sh). Each must load its own library, beside it, run
the installed example worker under the installed master with the results
of torvo, and run the installed example optimisers in Python. (es.py is
compared with es in C, C++ and Fortran by tests/package/package_test.cpp.)"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PACKAGE_WORK, RUN_LIMIT, jobs_done, run_master, wait_for

PYTHON_DIR = os.environ.get("COMMUNICATE_TEST_PYTHON_DIR", "lib/python3/dist-packages")


def installs():
    """(name, prefix, library directory) of each install."""
    libdir = (PACKAGE_WORK / "libdir").read_text().strip()
    multiarch = Path(libdir).name
    return [
        ("prefix", PACKAGE_WORK / "prefix", libdir),
        ("deb", PACKAGE_WORK / "deb/root/usr", f"lib/{multiarch}"),
    ]


INSTALLS = installs() if (PACKAGE_WORK / "libdir").exists() else []


@pytest.fixture(params=INSTALLS, ids=[name for name, _, _ in INSTALLS])
def install(request):
    name, prefix, libdir = request.param
    return prefix, libdir


def test_the_installed_package_loads_the_library_beside_it(install):
    prefix, libdir = install
    package_dir = prefix / PYTHON_DIR
    assert (package_dir / "communicate/__init__.py").is_file()
    assert not list(package_dir.rglob("__pycache__"))
    loaded = subprocess.run(
        [sys.executable, "-c", "import communicate; print(communicate.library_path)"],
        env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(package_dir)},
        capture_output=True,
        text=True,
        check=False,
    )
    assert loaded.returncode == 0, loaded.stderr
    library = Path(loaded.stdout.strip())
    assert library.resolve() == (prefix / libdir / "libcommunicate.so.1").resolve()


def test_the_installed_example_worker_gives_what_torvo_gives(install, vm):
    prefix, _ = install
    script = prefix / "share/doc/popmaster/examples/workers/python/torvo.py"
    assert os.access(script, os.X_OK)
    reference = run_master(vm, vm.run_dir / "torvo")
    assert reference.status == 0, reference.err
    run = run_master(
        vm,
        vm.run_dir / "python",
        ["-w", str(script), "--export", "PYTHONPATH"],
        env={"PYTHONPATH": str(prefix / PYTHON_DIR)},
        master=prefix / "bin/master",
    )
    assert run.status == 0, run.err
    assert run.out == reference.out
    assert run.workers() == reference.workers()
    assert jobs_done(run.task_files()) == jobs_done(reference.task_files())


# The example masters in Python that start a private virtual machine of
# their own: SciPy's differential evolution with the population evaluated
# on the pool (torvo), and with the pool as its map (a worker in Python).
# Each must end well and leave no daemon and no directory behind.
OPTIMISERS = [("de_scipy.py", ["2", "3"]), ("de_map.py", ["2", "4"])]


@pytest.mark.parametrize("script,arguments", OPTIMISERS, ids=[s for s, _ in OPTIMISERS])
def test_the_installed_optimisers_in_python_run_on_a_private_machine(install, tmp, script,
                                                                      arguments):
    pytest.importorskip("scipy")
    prefix, _ = install
    path = prefix / "share/doc/popmaster/examples/masters/python" / script
    assert os.access(path, os.X_OK)
    vm_dir = tmp / "vm"
    vm_dir.mkdir()
    env = dict(os.environ, PYTHONPATH=str(prefix / PYTHON_DIR), TMPDIR=str(vm_dir),
               PVM_ALLOW_ROOT="1", TORVO_OUT=str(tmp / "out"))
    env.pop("PVM_TMP", None)
    run = subprocess.run([str(path), *arguments], cwd=tmp, env=env, capture_output=True,
                         text=True, timeout=RUN_LIMIT, check=False)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("best "), run.stdout
    assert wait_for(lambda: not any(vm_dir.iterdir())), list(vm_dir.iterdir())
