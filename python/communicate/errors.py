"""The exceptions of the package: one per status of the library's calls.

Every status of the list (communicate/constants/constants.cmake) but ok has
a class named after it in CamelCase (job_lost: JobLost), all subclasses of
Error:

    try:
        ...
    except communicate.JobLost as error:
        print(error.status, error.name, error.message)   # 8 job_lost ...
    except communicate.Error as error:                   # any other
        ...

Error.of(status, message) gives the instance of the class for a status
value, as the library's calls return it.
"""

from __future__ import annotations

from typing import Dict, Optional, Type

from ._constants import STATUSES

_NAMES = {value: name for value, name, _ in STATUSES}
_MEANINGS = {value: meaning for value, _, meaning in STATUSES}


def status_name(status: int) -> str:
    """The name of a status value ("job_lost"); "unknown" for a value
    outside the list."""
    return _NAMES.get(status, "unknown")


class Error(Exception):
    """A call of the library failed.

    status: the status value (int), as C's COMM_POOL_<NAME>;
    name: its name ("job_lost");
    message: the sentence for people that says what went wrong, or the
    status's meaning when the library gave none (also str(error)).
    """

    status: Optional[int] = None
    name: Optional[str] = None
    message: str

    def __init__(self, message: str = "", status: Optional[int] = None) -> None:
        if status is None:
            status = type(self).status
        if status is None:
            raise TypeError("communicate.Error needs a status: Error(message, status)")
        status = int(status)
        self.status = status
        self.name = status_name(status)
        self.message = message or _MEANINGS.get(status, "") or self.name
        super().__init__(self.message, status)

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.message!r}, status={self.status})"

    @classmethod
    def of(cls, status: int, message: str = "") -> Error:
        """The exception for status value `status`: an instance of its
        class (JobLost for 8), or of Error for a value outside the list."""
        return _CLASSES.get(status, Error)(message, status)


def _camel_case(name):
    return "".join(word.capitalize() for word in name.split("_"))


_CLASSES: Dict[int, Type[Error]] = {}
__all__ = ["Error", "status_name"]
for _value, _name, _meaning in STATUSES:
    if _value == 0:  # ok is no error
        continue
    _class = type(
        _camel_case(_name),
        (Error,),
        {
            "__doc__": f"Status {_name} ({_value}): {_meaning}.",
            "__module__": __name__,
            "status": _value,
            "name": _name,
        },
    )
    _CLASSES[_value] = _class
    globals()[_class.__name__] = _class
    __all__.append(_class.__name__)
del _value, _name, _meaning, _class
