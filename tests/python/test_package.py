"""The package without a virtual machine: its exceptions and the contract's
values against the generated C headers, where it loads the library from,
and the refusals of its worker calls that come before any PVM call."""

import pickle
import re
import shutil
import subprocess
import sys

import pytest

import communicate
from communicate import worker
from conftest import INCLUDE


def c_header(name):
    return (INCLUDE / "communicate" / name).read_text()


def c_enum(header, prefix):
    """{NAME: value} of the enum constants `prefix`NAME in a C header."""
    return {m[0]: int(m[1]) for m in re.findall(rf"\b{prefix}(\w+) = (-?[0-9]+)", c_header(header))}


C_STATUSES = c_enum("pool_constants.h", "COMM_POOL_")


def test_the_statuses_are_those_of_the_c_header():
    assert C_STATUSES["OK"] == 0 and len(C_STATUSES) > 1
    assert {(name.lower(), value) for name, value in C_STATUSES.items()} == {
        (name, value) for value, name, _ in communicate.STATUSES
    }


@pytest.mark.parametrize("name,value", sorted(C_STATUSES.items(), key=lambda item: item[1]))
def test_each_status_but_ok_has_its_exception_class(name, value):
    class_name = "".join(word.capitalize() for word in name.split("_"))
    if value == 0:
        assert not hasattr(communicate, class_name)
        return
    cls = getattr(communicate, class_name)
    assert issubclass(cls, communicate.Error) and cls is not communicate.Error
    error = communicate.Error.of(value, "the sentence")
    assert type(error) is cls
    assert (error.status, error.name, error.message, str(error)) == (
        value,
        name.lower(),
        "the sentence",
        "the sentence",
    )
    # Raised with its sentence alone, it still knows its status.
    assert cls("why").status == value
    # Without a sentence it says what the status means.
    assert str(cls()) == dict((v, m) for v, _, m in communicate.STATUSES)[value]
    # It survives a pickle (as multiprocessing sends it between processes).
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), again.status, again.message) == (cls, value, "the sentence")


def test_the_names_the_classes_use_are_known_ones():
    assert communicate.JobLost.name == "job_lost" and communicate.NoDaemon.status == 3
    assert issubclass(communicate.UnknownJob, communicate.Error)


def test_a_status_outside_the_list_is_a_plain_error():
    error = communicate.Error.of(999, "a status of a newer library")
    assert type(error) is communicate.Error
    assert (error.status, error.name, str(error)) == (999, "unknown", "a status of a newer library")
    with pytest.raises(TypeError):
        communicate.Error("no status")


def test_the_contract_values_are_those_of_the_c_header():
    header = c_header("contract.h")
    texts = dict(re.findall(r'#define COMM_(\w+) +"([^"]*)"', header))
    integers = c_enum("contract.h", "COMM_")
    assert texts and integers
    for name, value in {**texts, **integers}.items():
        assert getattr(communicate, name) == value, name
    for name, value in c_enum("pool_constants.h", "COMM_PROGRESS_").items():
        assert getattr(communicate, "PROGRESS_" + name) == value


def test_the_version_is_that_of_the_c_header_and_names_the_soname():
    numbers = dict(re.findall(r"#define COMM_VERSION_(MAJOR|MINOR|PATCH) ([0-9]+)\n", c_header("version.h")))
    assert sorted(numbers) == ["MAJOR", "MINOR", "PATCH"]
    assert communicate.__version__ == f"{numbers['MAJOR']}.{numbers['MINOR']}.{numbers['PATCH']}"
    assert communicate._library.lib.comm_version() == communicate.__version__.encode()
    assert communicate.library_path.endswith(f"/libcommunicate.so.{numbers['MAJOR']}")


def test_the_build_tree_package_loads_the_built_library():
    assert communicate.library_path == communicate._paths.LIBRARY
    assert communicate.library_path.endswith("/libcommunicate.so.1")


def import_in(directory, env):
    """`import communicate` by another interpreter with `directory` first on
    its Python path; its output and status."""
    program = "import communicate; print(communicate.library_path)"
    return subprocess.run(
        [sys.executable, "-c", program],
        env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(directory), **env},
        capture_output=True,
        text=True,
        check=False,
    )


LIBRARY = communicate.library_path
BUILT_LIBRARY_DIR = LIBRARY.rsplit("/", 1)[0]
NO_SUCH = "/nowhere/libcommunicate.so"
# (where the copy's _paths.py points, its environment, the library it loads
# ("{tmp}" the test's directory), or None and the texts of its ImportError)
LOADING = [
    ("beside", {}, "{tmp}/lib/libcommunicate.so.1", []),
    ("beside", {"COMMUNICATE_LIBRARY": LIBRARY}, LIBRARY, []),
    ("beside", {"COMMUNICATE_LIBRARY": NO_SUCH}, None, [NO_SUCH + ": "]),
    ("nowhere", {"LD_LIBRARY_PATH": BUILT_LIBRARY_DIR}, "libcommunicate.so.1", []),
    ("nowhere", {}, None, ["/nowhere/libcommunicate.so.1: ", "libcommunicate.so.1: "]),
]


@pytest.mark.parametrize("paths,env,loaded,refusals", LOADING)
def test_where_the_library_is_loaded_from(tmp, paths, env, loaded, refusals):
    # A copy of the package whose _paths.py names the library relative to
    # the package's directory, as an installed one does: a link there, or
    # nothing.
    package = tmp / "site" / "communicate"
    shutil.copytree(communicate.__path__[0], package)
    if paths == "beside":
        (tmp / "lib").mkdir()
        (tmp / "lib" / "libcommunicate.so.1").symlink_to(LIBRARY)
        (package / "_paths.py").write_text('LIBRARY = "../../lib/libcommunicate.so.1"\n')
    else:
        (package / "_paths.py").write_text('LIBRARY = "../nowhere/libcommunicate.so.1"\n')
    result = import_in(package.parent, env)
    if loaded is not None:
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == loaded.format(tmp=tmp)
    else:
        assert result.returncode != 0
        assert "ImportError: communicate: cannot load the library libcommunicate" in result.stderr
        assert "set COMMUNICATE_LIBRARY" in result.stderr
        for text in refusals:
            assert text in result.stderr


def test_serve_refuses_what_it_cannot_hand_the_library(tmp):
    # Before any call of the library: nothing is started, nothing written.
    with pytest.raises(TypeError):
        worker.serve("model")
    with pytest.raises(ValueError, match="NUL"):
        worker.serve(abs, group="tor\0vo")
    with pytest.raises(TypeError):
        worker.serve(abs, output_variable=None)


def records_written(tmp, program):
    """Runs `program` (after `from communicate import worker`) in `tmp`,
    where records go to fort.1 while no task output file is open."""
    result = subprocess.run(
        [sys.executable, "-c", "from communicate import worker\n" + program],
        cwd=tmp,
        capture_output=True,
        text=True,
        check=False,
    )
    fort1 = tmp / "fort.1"
    return result, fort1.read_text() if fort1.exists() else ""


def test_a_record_lays_out_its_items_as_the_library_does(tmp):
    result, fort1 = records_written(tmp, 'worker.record("jobs done=", 7, " x=", 0.5)')
    assert result.returncode == 0, result.stderr
    # Each item after a blank (a text after a text excepted): an int in 11
    # columns, a real in 23 with 15 significant digits.
    int_7 = "          7"
    real_half = " 0.500000000000000     "
    assert fort1 == " jobs done=" + " " + int_7 + " " + " x=" + " " + real_half + "\n"


@pytest.mark.parametrize(
    "items,refusal",
    [
        ('"flag=", True', "TypeError: a record holds str, int and float items, not bool"),
        ('"n=", 2**31', "ValueError: a record's int must fit 32 bits"),
        ('"x=", None', "TypeError: a record holds str, int and float items, not NoneType"),
        ('"a\\0b"', "ValueError: a record's text holds a NUL character"),
    ],
)
def test_a_record_refuses_what_it_cannot_write_and_writes_nothing(tmp, items, refusal):
    # Refused before any item is handed over: no half-built record is left
    # for the next one to carry.
    program = f"""
try:
    worker.record({items})
except Exception as error:
    print(f"{{type(error).__name__}}: {{error}}")
worker.record("next")
"""
    result, fort1 = records_written(tmp, program)
    assert result.returncode == 0, result.stderr
    assert refusal in result.stdout
    assert fort1 == " next\n"
