"""Loads libcommunicate and declares the C functions the package calls.

Where the library is taken from, first found first:
  - the environment variable COMMUNICATE_LIBRARY, a path of the shared
    library (an installed package used with a library of another build);
  - _paths.LIBRARY, written by the build: in the build tree the built
    library, in an installed package the installed one, named relative to
    the package's directory (realpath), so that a moved prefix still works;
    A package that pip installed names the soname alone (setup.py): it
    looks in the library directories of its own install prefix (the
    parent of an enclosing lib/ directory: <prefix>/lib/<multiarch>/,
    <prefix>/lib/), for a library installed with the same prefix;
  - the loader's search by soname (libcommunicate.so.1), for a package
    copied away from its library, or the library installed where the
    loader looks (/usr, /usr/local after ldconfig, LD_LIBRARY_PATH).
A library that cannot be loaded makes `import communicate` fail with an
ImportError that names every place tried and why each failed.

The C functions are those of communicate/communicate_c.h (workers). The
library is single-threaded: call it from one thread only.
"""

import ctypes
import os
import sysconfig

from . import _paths

_SONAME = os.path.basename(_paths.LIBRARY)


def _candidates():
    override = os.environ.get("COMMUNICATE_LIBRARY")
    if override:
        return [override]
    places = []
    here = os.path.dirname(os.path.realpath(__file__))
    if os.path.isabs(_paths.LIBRARY):
        places.append(_paths.LIBRARY)
    elif os.path.dirname(_paths.LIBRARY):
        places.append(os.path.normpath(os.path.join(here, _paths.LIBRARY)))
    else:
        places.extend(p for p in _under_prefix(here) if os.path.exists(p))
    places.append(_SONAME)
    return places


def _under_prefix(here):
    """The library's paths under the install prefix of the package in
    `here`: for each enclosing directory named lib or lib64, in it and in
    its multiarch subdirectory."""
    multiarch = sysconfig.get_config_var("MULTIARCH")
    places = []
    directory = os.path.dirname(here)
    while os.path.dirname(directory) != directory:
        if os.path.basename(directory) in ("lib", "lib64"):
            if multiarch:
                places.append(os.path.join(directory, multiarch, _SONAME))
            places.append(os.path.join(directory, _SONAME))
        directory = os.path.dirname(directory)
    return places


def _load():
    failures = []
    for place in _candidates():
        try:
            return ctypes.CDLL(place), place
        except OSError as error:
            failures.append(f"{place}: {error}")
    raise ImportError(
        "communicate: cannot load the library libcommunicate ("
        + "; ".join(failures)
        + "); set COMMUNICATE_LIBRARY to the path of libcommunicate.so"
    )


lib, path = _load()

_int32 = ctypes.c_int32
_text = ctypes.c_char_p
_double_p = ctypes.POINTER(ctypes.c_double)


def _declare(name, result, *arguments):
    function = getattr(lib, name)
    function.restype = result
    function.argtypes = list(arguments)


# The worker's life (communicate/communicate_c.h).
_declare("comm_myinit", None, _text, _text, _text)
_declare("comm_x_rtids_p", None, _int32, _text)
_declare("comm_x_rdat_p", None, _int32, ctypes.POINTER(_int32))
_declare("comm_x_sdat_p", None, _int32)
_declare("comm_get_me", _int32)
_declare("comm_get_mytid", _int32)
_declare("comm_get_mptid", _int32)
_declare("comm_job_values", _double_p)
_declare("comm_job_count", _int32)
_declare("comm_result_values", _double_p)
_declare("comm_set_result_count", None, _int32)
_declare("comm_rec_text_n", None, _text, _int32)
_declare("comm_rec_int", None, _int32)
_declare("comm_rec_real", None, ctypes.c_double)
_declare("comm_rec_end", None)
_declare("comm_stop", None, _int32)

# The library's version (communicate/version.h).
_declare("comm_version", _text)

# The serve loop and the function it calls once per job (comm_job_function).
JOB_FUNCTION = ctypes.CFUNCTYPE(
    _int32, _double_p, _int32, _double_p, _int32, ctypes.POINTER(_int32), ctypes.c_void_p
)
_declare("comm_serve_n", None, _text, _int32, _text, _int32, _text, _int32, JOB_FUNCTION,
         ctypes.c_void_p)
