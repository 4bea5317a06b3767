"""velreg: registry images from Python.

    import velreg

    with velreg.open("app.vreg", writable=True, create=True) as reg:
        acme = reg.root.create("Software/Acme")
        acme.set("Version", 42)                      # an int: dword
        acme.set("Name", "Acme", type=velreg.Type.WSTRING)
    # the image is written when the block ends without an exception

    with velreg.open("app.vreg") as reg:
        print(reg["Software/Acme"]["Version"].value)  # 42

Keys are reached by paths with "/" or "\\" between the names. A key maps
names to values (``key["Version"]`` is a :class:`Value`); subkeys are reached
with :meth:`Key.open`, ``key.subkeys()`` or by path (``reg["a/b"]``, and
``key["b"]`` when no value of that name exists).
"""

from __future__ import annotations

import enum
import json
import os
import sys
import warnings
from typing import Any, Callable, Dict, Iterator, List, Optional, Union

from . import _velreg

__version__: str = _velreg.__version__
"""The velreg version this package was built as (the tool's ``velreg -V``)."""

__all__ = [
    "__version__", "open", "memory", "from_image", "Registry", "Key", "Value", "Type",
    "Error", "NotFoundError", "DamagedError", "LockedError", "StorageError",
    "LimitError", "ConflictError", "ValueTypeError", "codes", "update",
    "DEFAULT_MAX_DECODED", "DEFAULT_MAX_LOAD_MEMORY",
]


codes: Dict[str, int] = dict(_velreg.codes)
"""The result codes by name ("ERR_NOT_FOUND": 0x8000D002, ...), for Error.code."""


class Error(Exception):
    """A failure reported by velreg; ``code`` is the result code, ``name`` its name.

    Each class has the code it is raised with when velreg raises it itself
    (``NotFoundError`` for a missing key: ERR_NOT_FOUND); failures of the
    module carry the module's code.
    """

    default_code = "ERR_FAILED"

    def __init__(self, message: str, code: Optional[int] = None, name: Optional[str] = None) -> None:
        """An error saying ``message``, with the result code ``code`` (the
        class's own code when None) and its name (looked up when None)."""
        super().__init__(message)
        self.code = codes[self.default_code] if code is None else code
        self.name = _velreg.result_name(self.code) if name is None else name

    def __str__(self) -> str:  # KeyError would otherwise quote the message
        return str(self.args[0]) if self.args else ""


class NotFoundError(Error, KeyError):
    """A key or value that does not exist (also a KeyError)."""

    default_code = "ERR_NOT_FOUND"


class DamagedError(Error):
    """An image that fails its checks and is refused.

    As ``velreg check`` says it: ``layer`` that refused the image ("checksum",
    "tree stream", ...), ``offset`` in that layer's stream (None when the
    layer cannot say), ``file_offset``, the same place as a byte of the file
    (for the image header, scrambling and checksum layers; None for layers
    that read decoded bytes), and ``reason``.
    """

    default_code = "ERR_BAD_STORE"
    layer: Optional[str] = None
    offset: Optional[int] = None
    file_offset: Optional[int] = None
    reason: Optional[str] = None


class LockedError(Error):
    """Another writer holds the image's lock longer than the wait allowed."""

    default_code = "ERR_STORE_UNAVAILABLE"


class StorageError(Error):
    """The operating system or the store failed (full disk, no permission...);
    ``errno`` is the system error when there is one."""

    default_code = "ERR_STORE_UNAVAILABLE"
    errno: Optional[int] = None


class LimitError(Error):
    """A limit was exceeded (a value too long, an image too large, a key full)."""

    default_code = "ERR_BAD_PARAMETER"


class ConflictError(Error):
    """The stored image changed since it was loaded; reload and apply again."""

    default_code = "ERR_STORE_CONFLICT"


class ValueTypeError(Error, TypeError):
    """A value that the stored value's type cannot take (also a TypeError);
    :meth:`Key.retype` replaces the value with one of another type."""

    default_code = "ERR_BAD_PARAMETER"


_velreg._set_error_classes({
    "error": Error, "not_found": NotFoundError, "damaged": DamagedError,
    "locked": LockedError, "storage": StorageError, "limit": LimitError,
    "conflict": ConflictError,
})


class Type(enum.IntEnum):
    """The value types of the registry interface, by their codes."""

    VOID = 1
    BYTE = 2
    WORD = 3
    DWORD = 4
    QWORD = 5
    BOOL = 6
    CHAR = 7
    WCHAR = 8
    STRING = 9
    WSTRING = 10
    SHORT = 17
    LONG = 18
    LONGLONG = 19
    BINARY = 48


def _type_of(code: int) -> Union[Type, int]:
    try:
        return Type(code)
    except ValueError:
        return code


def _shown(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _type_name(code: int) -> str:
    t = _type_of(code)
    return t.name if isinstance(t, Type) else f"type {code}"


class Value:
    """One stored value: ``name``, ``type`` (a :class:`Type`) and ``value``.

    ``value`` is an int for the integer types, a bool for BOOL, a str for
    texts (bytes for an 8-bit text that is not UTF-8) and bytes for BINARY.
    A Value is a copy: changing it changes nothing stored until it is passed
    to :meth:`Key.set`. Two Values are equal when name, type and value are.
    """

    __slots__ = ("name", "type", "value")

    def __init__(self, name: str, type: Union[Type, int], value: Any) -> None:
        """A value ``name`` of ``type`` holding ``value``; nothing is checked
        until it is stored."""
        self.name = name
        self.type = type
        self.value = value

    @classmethod
    def _from_native(cls, name: str, native: Any) -> "Value":
        return cls(name, _type_of(native.type), native.value)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Value):
            return NotImplemented
        return (self.name, int(self.type), self.value) == (other.name, int(other.type), other.value)

    def __repr__(self) -> str:
        t = self.type.name if isinstance(self.type, Type) else str(self.type)
        return f"Value({self.name!r}, {t}, {self.value!r})"


def _path(path: str) -> str:
    return path.replace("/", "\\")


class Key:
    """A key of an open registry: a mapping of value names to :class:`Value`,
    with subkeys below it.

    ``key["name"]`` is a value (or, when there is none of that name, the
    subkey at that path), ``key["name"] = 5`` stores one, ``del key["name"]``
    deletes it, ``"name" in key`` tests for a value or subkey, and iterating
    gives the values in their stored order. A Key is stale once the key is
    deleted or its registry closed: its calls then raise NotFoundError or
    Error (ERR_NOT_INITIALISED). A key keeps an unclosed registry from
    being collected.
    """

    __slots__ = ("_native", "_registry")

    def __init__(self, native: Any, registry: Optional["Registry"] = None) -> None:
        """Wraps a key of the native module; keys are reached from
        :attr:`Registry.root`, not made directly."""
        self._native = native
        self._registry = registry

    @property
    def name(self) -> str:
        """The key's own name ("" for the root key)."""
        return self._native.name

    @property
    def path(self) -> str:
        """The full path, starting with "\\root key"."""
        return self._native.path

    def open(self, path: str, create: bool = False) -> "Key":
        """The key at ``path`` below this one; NotFoundError when missing."""
        return Key(self._native.open(_path(path), create), self._registry)

    def create(self, path: str) -> "Key":
        """The key at ``path``, made with any missing keys on the way."""
        return self.open(path, create=True)

    def subkeys(self) -> List["Key"]:
        """The direct subkeys, in their stored order."""
        return [Key(k, self._registry) for k in self._native.subkeys()]

    def values(self) -> List[Value]:
        """Copies of the key's values, in their stored order."""
        return [Value._from_native(n, v) for n, v in self._native.values()]

    def get(self, name: str, default: Any = None) -> Optional[Value]:
        """The value ``name`` as a :class:`Value`, or ``default`` when the
        key holds none (subkeys are not looked at)."""
        v = self._native.get(name)
        return default if v is None else Value._from_native(name, v)

    def set(self, name: str, value: Any, type: Optional[Union[Type, int]] = None) -> None:
        """Stores ``value`` under ``name``.

        An existing value keeps its stored type: ``key["Port"] = 9443`` on a
        WORD value stores a WORD. A value the stored type cannot take (a str
        for a WORD, 70000 for a WORD) raises :class:`ValueTypeError`, and so
        does a ``type`` the stored value cannot be converted to;
        :meth:`retype` changes the type. A new value takes ``type``, or
        without it: a bool is BOOL, an int DWORD (QWORD past 32 bits, LONG or
        LONGLONG when negative), a str STRING and bytes BINARY.
        """
        if isinstance(value, Value):
            type = value.type if type is None else type
            value = value.value
        old = self._native.get(name)
        if old is not None and type is None:
            try:
                native = _velreg._make_value(value, old.type)
            except (TypeError, ValueError, OverflowError) as e:
                raise ValueTypeError(
                    f"{self.path}: value {name!r} is stored as {_type_name(old.type)}, which cannot take "
                    f"{_shown(value)} ({e}); retype({name!r}, value, type) replaces it") from None
        else:
            native = _velreg._make_value(value, None if type is None else int(type))
        try:
            self._native.set(name, native)
        except Error as e:
            if old is None or old.type == native.type or e.code != codes["ERR_BAD_PARAMETER"]:
                raise
            raise ValueTypeError(
                f"{self.path}: value {name!r} is stored as {_type_name(old.type)}, which cannot take a "
                f"{_type_name(native.type)}; retype({name!r}, value, type) replaces it", e.code) from None

    def retype(self, name: str, value: Any, type: Optional[Union[Type, int]] = None) -> None:
        """Replaces the value ``name`` by ``value`` of ``type`` (or the type
        :meth:`set` gives a new value), whatever its stored type, in its place
        among the key's values; NotFoundError when there is none."""
        if isinstance(value, Value):
            type = value.type if type is None else type
            value = value.value
        self._native.replace_value(name, _velreg._make_value(value, None if type is None else int(type)))

    def rename(self, name: str, new_name: str) -> None:
        """Renames the value ``name``, keeping its type, data and place;
        NotFoundError when there is none, Error when ``new_name`` is taken."""
        self._native.rename_value(name, new_name)

    def delete(self, name: str) -> None:
        """Deletes the value ``name``; NotFoundError when there is none."""
        self._native.remove_value(name)

    def remove(self, path: str) -> None:
        """Deletes the subkey at ``path`` with everything below it."""
        if not path.strip("/\\"):
            raise ValueError("remove() needs a subkey path; an empty one names this key")
        self._native.remove(_path(path))

    def copy_to(self, dst: "Key") -> None:
        """Copies this key's values and subkeys into ``dst`` (any registry)."""
        self._native.copy_to(dst._native)

    def to_dict(self) -> Dict[str, Any]:
        """The subtree in the shape of the JSON export's key objects."""
        return json.loads(self._native.export_json())["root"]

    def update(self, tree: Dict[str, Any]) -> None:
        """Merges a key object of the JSON export's shape into this key."""
        self._native.import_json(json.dumps({"velreg": 1, "root": tree}))

    def __getitem__(self, name: str) -> Union[Value, "Key"]:
        if "/" not in name and "\\" not in name:
            v = self._native.get(name)
            if v is not None:
                return Value._from_native(name, v)
        sub = self._native.find(_path(name)) if name.strip("/\\") else None
        if sub is None:
            raise NotFoundError(f"{self.path}: no value or subkey {name!r}")
        return Key(sub, self._registry)

    def __setitem__(self, name: str, value: Any) -> None:
        self.set(name, value)

    def __delitem__(self, name: str) -> None:
        self.delete(name)

    def __contains__(self, name: object) -> bool:
        if not isinstance(name, str):
            return False
        if "/" not in name and "\\" not in name and self._native.get(name) is not None:
            return True
        return bool(name.strip("/\\")) and self._native.find(_path(name)) is not None

    def __iter__(self) -> Iterator[Value]:
        return iter(self.values())

    def __len__(self) -> int:
        return self._native.value_count()

    def __repr__(self) -> str:
        return f"Key({self.path!r})"


class Registry:
    """An open registry image. Use it as a context manager, or call close().

    A writable registry on a file or store that is collected without either
    writes its unwritten changes then (as the C++ API's destructor does) and
    warns with a ResourceWarning; a failure to write is printed on standard
    error, as there is nobody to raise it to.
    """

    def __init__(self, native: Any, writable: bool, path: Optional[str] = None) -> None:
        """Wraps a registry of the native module; use :func:`open`,
        :func:`memory` or :func:`from_image` to get one."""
        self._native = native
        self._writable = writable
        self._path = path
        self._closed = False

    def __del__(self) -> None:
        # A writable registry on a store that was never closed: its changes
        # are written, as the C++ API's destructor does, and the caller hears
        # of the missing close().
        if getattr(self, "_closed", True):
            return
        if not (self._writable and self._path is not None):
            self._closed = True
            return
        try:
            warnings.warn(f"velreg registry {self._path!r} was not closed; its changes are written now "
                          "(use 'with velreg.open(...)' or close())", ResourceWarning, source=self)
        except Exception:  # at interpreter shutdown
            pass
        try:
            self.close(write=self._native.changed())
        except Exception as e:
            sys.stderr.write(f"velreg: changes to {self._path!r} were not written: {e}\n")

    @property
    def root(self) -> Key:
        """The key the registry was opened at: the root key, or the
        ``start`` key given to :func:`open`."""
        return Key(self._native.root(), self)

    @property
    def writable(self) -> bool:
        """True when the registry was opened for writing."""
        return self._writable

    def __getitem__(self, path: str) -> Key:
        return self.root.open(path)

    def __contains__(self, path: object) -> bool:
        return isinstance(path, str) and self.root._native.find(_path(path)) is not None

    def flush(self) -> None:
        """Writes the image to its file (or memory) now."""
        self._native.flush(True)

    def reload(self) -> None:
        """Drops unwritten changes and loads the stored image again (after a
        ConflictError: then make the change again and write). Keys taken
        before are stale."""
        self._native.reload()

    def image(self) -> bytes:
        """The stored image bytes after a flush."""
        return self._native.image()

    def close(self, write: Optional[bool] = None) -> None:
        """Closes the registry; a writable one writes its image first unless ``write`` is False."""
        if self._closed:
            return
        if write is None:
            write = self._writable
        try:
            if write:
                self._native.flush(True)
        finally:
            self._closed = True
            self._native.close()

    def __enter__(self) -> "Registry":
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        # An exception inside the block writes nothing.
        self.close(write=self._writable and exc_type is None)


DEFAULT_MAX_DECODED: int = _velreg.DEFAULT_MAX_DECODED
"""Default ``max_decoded`` of :func:`open`: the most bytes an image may decode to."""
DEFAULT_MAX_LOAD_MEMORY: int = _velreg.DEFAULT_MAX_LOAD_MEMORY
"""Default ``max_load_memory`` of :func:`open`: the most memory a load may take."""


def _limit(value: int, name: str, most: int) -> int:
    if not 0 <= value <= most:
        raise ValueError(f"{name} must lie between 0 (no limit) and {most}")
    return value


def open(path: Union[str, "os.PathLike[str]"], writable: bool = False, create: bool = False,
         replace: bool = False, hash_names: bool = False, start: str = "",
         lock_wait: float = 10.0, max_decoded: int = DEFAULT_MAX_DECODED,
         max_load_memory: int = DEFAULT_MAX_LOAD_MEMORY) -> Registry:
    """Opens the image at ``path``: a file, or a store name such as
    ``etcd://127.0.0.1:2379/app``.

    ``create`` makes a new image when the file does not exist (and needs
    ``writable``); ``replace`` starts from an empty tree whatever the file
    holds. ``start`` opens the registry at a key below the root. A writable
    registry holds the image's writer lock until it is closed; another
    writer waits up to ``lock_wait`` seconds for it, then gets LockedError.
    ``max_decoded`` bounds the bytes the image decodes to (and what a write
    may hold), ``max_load_memory`` the memory its load may take, in bytes
    (0: no limit); past either, LimitError names the limit.
    """
    path = os.fspath(path)
    if (create or replace) and not writable:
        raise ValueError("create and replace need writable=True")
    if lock_wait < 0:
        raise ValueError("lock_wait must not be negative")
    wait_ms = min(int(lock_wait * 1000), 2**32 - 1)
    return Registry(_velreg._Registry.open_file(path, writable, create, replace, hash_names,
                                                _path(start), wait_ms,
                                                _limit(max_decoded, "max_decoded", 2**32 - 1),
                                                _limit(max_load_memory, "max_load_memory", 2**64 - 1)), writable, path)


def memory(hash_names: bool = False, max_decoded: int = DEFAULT_MAX_DECODED) -> Registry:
    """A fresh registry that lives in memory; image() gives its bytes.
    ``max_decoded`` as for open()."""
    return Registry(_velreg._Registry.in_memory(hash_names, "", _limit(max_decoded, "max_decoded", 2**32 - 1)), True)


def from_image(image: bytes, writable: bool = False, hash_names: bool = False,
               max_decoded: int = DEFAULT_MAX_DECODED, max_load_memory: int = DEFAULT_MAX_LOAD_MEMORY) -> Registry:
    """A registry loaded from image bytes, kept in memory; the limits as for
    open()."""
    return Registry(_velreg._Registry.from_image(bytes(image), writable, hash_names, "",
                                                 _limit(max_decoded, "max_decoded", 2**32 - 1),
                                                 _limit(max_load_memory, "max_load_memory", 2**64 - 1)), writable)


def update(path: Union[str, "os.PathLike[str]"], edit: Callable[[Registry], None], create: bool = False,
           hash_names: bool = False, lock_wait: float = 10.0, max_tries: int = 50) -> int:
    """Runs ``edit(reg)`` over the image at ``path`` opened writable and
    writes the result; when another writer's change came first (an etcd
    store), loads the current image and runs ``edit`` again, up to
    ``max_tries`` times with a random, growing pause between tries. Returns
    how many tries it took; ConflictError when none landed. ``edit`` may run
    more than once, so it makes its change from what ``reg`` holds each
    time; ``reg`` is valid only while ``edit`` runs.
    """
    path = os.fspath(path)
    if lock_wait < 0:
        raise ValueError("lock_wait must not be negative")
    if max_tries < 1:
        raise ValueError("max_tries must be at least 1")

    def run(native: Any) -> None:
        reg = Registry(native, True)
        try:
            edit(reg)
        finally:
            reg._closed = True
            reg._native = None

    wait_ms = min(int(lock_wait * 1000), 2**32 - 1)
    return int(_velreg._update(path, run, create, hash_names, wait_ms, min(max_tries, 2**32 - 1)))
