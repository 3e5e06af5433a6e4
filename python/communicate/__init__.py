"""communicate: the library of the population master for Python programs.

    from communicate import worker
    worker.serve(model)              # a worker program: communicate.worker

The package calls the shared library libcommunicate through ctypes (no
compiled extension); `import communicate` loads it (communicate._library
says where it looks). What it holds:

    communicate.Pool                 a pool of worker tasks for an
                                     optimiser in Python: evaluate(),
                                     submit()/wait(), map_program() (communicate.pool)
    communicate.worker               worker programs in Python: serve()
    communicate.Error                a failed call of the library; one
                                     subclass per status (JobLost, ...):
                                     communicate.errors
    communicate.WORKER_PROGRAM, TAG_JOB, MAX_VALUES, ...
                                     the master-worker contract
                                     (communicate/contract.h); STATUSES
                                     the statuses as (value, name,
                                     meaning); PROGRESS_OFF, ...
    communicate.library_path         the library that was loaded
    communicate.__version__          its version, "1.0.0" (comm_version())
"""

from ._constants import *  # noqa: F401,F403  (the contract's values, STATUSES, PROGRESS_*)
from . import _constants
from ._library import lib as _lib
from ._library import path as library_path
from .errors import *  # noqa: F401,F403  (Error and a class per status)
from .errors import __all__ as _error_names
from . import worker
from .pool import JobResult, Pool

# The version of the library loaded, which is the package's own.
__version__ = _lib.comm_version().decode()

__all__ = (
    [name for name in vars(_constants) if name.isupper()]
    + ["library_path", "worker", "Pool", "JobResult"]
    + _error_names
)
