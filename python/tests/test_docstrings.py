"""help(velreg) documents every public name: each function, class, method
and property of the package has a docstring, and every public function and
class defined in the package is exported (help lists only __all__)."""

import enum
import inspect

import velreg


def _public_objects():
    """(qualified name, object) for every documented thing: the callables
    and classes of __all__ and the public methods and properties each public
    class defines itself."""
    for name in velreg.__all__:
        obj = getattr(velreg, name)
        if not (inspect.isclass(obj) or callable(obj)):
            continue  # data: documented in the module's own text
        yield name, obj
        if not inspect.isclass(obj) or issubclass(obj, enum.Enum):
            continue  # an enum's members are its values, named by the class
        for attr, member in vars(obj).items():
            if attr.startswith("_") and attr != "__init__":
                continue
            if isinstance(member, (staticmethod, classmethod)):
                member = member.__func__
            if isinstance(member, property) or inspect.isfunction(member):
                yield f"{name}.{attr}", member


def test_every_public_name_has_a_docstring():
    missing = [name for name, obj in _public_objects() if not (obj.__doc__ or "").strip()]
    assert missing == []


def test_every_public_function_and_class_is_exported():
    defined = [name for name, obj in vars(velreg).items()
               if not name.startswith("_") and (inspect.isclass(obj) or inspect.isfunction(obj))
               and getattr(obj, "__module__", None) == velreg.__name__]
    assert sorted(set(defined) - set(velreg.__all__)) == []
    assert all(hasattr(velreg, name) for name in velreg.__all__)

