"""The package as pip installs it from its source (python/pyproject.toml),
offline, with Debian's pip and setuptools: into a --target directory on the
build tree's library (COMMUNICATE_LIBRARY), and into a virtual environment
that sees the system's site-packages (NumPy) on a library installed under
the environment's own prefix (lib/<multiarch>/). The source is copied
first, since pip's build writes beside it; nothing goes into the system's
site-packages. Each install must import from where pip put it, load the
library meant, carry py.typed and the project's version, show its
docstrings with help(), and run a small pool on a private virtual machine
that leaves nothing behind."""

import importlib.util
import json
import os
import re
import shutil
import site
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import communicate
from conftest import BIN, RUN_LIMIT, SOURCE, wait_for

C_WORKER = BIN / "serve_c_worker"
BUILT_LIBRARY = Path(communicate.library_path)

# What the installed package is asked, in a process of its own.
CHECK = r"""
import json, pydoc, sys
from importlib import metadata, resources

import numpy as np

import communicate

X = np.arange(8.0).reshape(4, 2)
with communicate.Pool(program=sys.argv[1], workers=2, vm="private") as pool:
    Y = pool.evaluate(X)
    mapped = pool.map_program(X)
print(json.dumps({
    "file": communicate.__file__,
    "library": communicate.library_path,
    "version": metadata.version("communicate"),
    "typed": resources.files("communicate").joinpath("py.typed").is_file(),
    "help": pydoc.render_doc(communicate.Pool, renderer=pydoc.plaintext),
    "exact": bool(np.array_equal(Y, 2 * X)),
    "map": mapped,
}))
"""


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*popmaster\s+VERSION\s+([0-9.]+)", text).group(1)


def clean_env(**more):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "COMMUNICATE_LIBRARY") and not k.startswith("PIP_")}
    env.update(more)
    return env


def pip_install(python, source, *options):
    done = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index",
         "--no-cache-dir", "--no-compile", "--disable-pip-version-check", *options, "."],
        cwd=source / "python", env=clean_env(), capture_output=True, text=True,
        timeout=RUN_LIMIT, check=False)
    assert done.returncode == 0, done.stdout + done.stderr


def into_target(source, where):
    """pip install --target: (python, its environment, the package's
    directory, the library it must load)."""
    target = where / "target"
    pip_install(sys.executable, source, "--no-deps", "--target", str(target))
    env = {"PYTHONPATH": str(target), "COMMUNICATE_LIBRARY": str(BUILT_LIBRARY)}
    return Path(sys.executable), env, target / "communicate", BUILT_LIBRARY


def into_venv(source, where):
    """A venv with the system's site-packages (NumPy, pip), the package
    installed in it and the library copied into its prefix's lib/."""
    venv = where / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], env=clean_env(), check=True, timeout=RUN_LIMIT)
    python = venv / "bin/python"
    pip_install(python, source)
    libdir = venv / "lib" / (sysconfig.get_config_var("MULTIARCH") or "")
    libdir.mkdir(parents=True, exist_ok=True)
    library = libdir / BUILT_LIBRARY.name
    shutil.copyfile(BUILT_LIBRARY, library)
    packages = subprocess.run(
        [str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        env=clean_env(), capture_output=True, text=True, check=True).stdout.strip()
    return python, {}, Path(packages) / "communicate", library


INSTALLS = [("target", into_target), ("venv", into_venv)]


@pytest.fixture
def source(tmp):
    """The package's source as pip reads it: python/, the constants'
    list and generator, the project's CMakeLists.txt (its version)."""
    copy = tmp / "src"
    shutil.copytree(SOURCE / "python", copy / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    shutil.copytree(SOURCE / "communicate/constants", copy / "communicate/constants")
    shutil.copyfile(SOURCE / "CMakeLists.txt", copy / "CMakeLists.txt")
    return copy


def system_packages():
    return {p.name for d in site.getsitepackages() if Path(d).is_dir()
            for p in Path(d).iterdir() if p.name.startswith("communicate")}


@pytest.mark.parametrize("install", [i for _, i in INSTALLS], ids=[n for n, _ in INSTALLS])
def test_pip_installs_a_package_that_runs_a_pool(tmp, source, install):
    for module in ("pip", "setuptools", "venv"):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"no {module} (scripts/deps.sh test installs it)")
    before = system_packages()
    python, env, package, library = install(source, tmp)
    assert system_packages() == before
    assert not list(package.rglob("__pycache__"))
    vm_dir = tmp / "vm"
    vm_dir.mkdir()
    run = subprocess.run(
        [str(python), "-c", CHECK, str(C_WORKER)], cwd=tmp,
        env=clean_env(TMPDIR=str(vm_dir), PVM_ALLOW_ROOT="1", TORVO_OUT=str(tmp / "out"),
                      PYTHONDONTWRITEBYTECODE="1", **env),
        capture_output=True, text=True, timeout=RUN_LIMIT, check=False)
    assert run.returncode == 0, run.stderr
    said = json.loads(run.stdout)
    assert Path(said["file"]).resolve() == (package / "__init__.py").resolve()
    assert Path(said["library"]).resolve() == library.resolve()
    assert said["version"] == project_version()
    assert said["typed"]
    assert "map_program(self, *arguments: 'Any') -> 'List[float]'" in said["help"]
    for docstring in ("Evaluates the individuals", "The pool's program as a map"):
        assert docstring in said["help"]
    assert said["exact"]
    assert said["map"] == [0.0, 4.0, 8.0, 12.0]
    assert wait_for(lambda: not any(vm_dir.iterdir())), list(vm_dir.iterdir())
