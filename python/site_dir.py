"""Prints where this interpreter looks for packages under a prefix, relative
to the prefix: the folder `cmake --install` puts the velreg package in.

    python3 site_dir.py /usr/local    ->  lib/python3.11/dist-packages (Debian)

The interpreter's own site folders come first (Debian's dist-packages under
/usr/local and /usr, a virtual environment's site-packages); a prefix it
does not search gets the standard layout's folder, which PYTHONPATH must
then name. The second line says which of the two it is.
"""

import os
import site
import sys
import sysconfig


def site_dir(prefix: str) -> "tuple[str, bool]":
    prefix = os.path.normpath(os.path.abspath(prefix))
    searched = [p for p in site.getsitepackages() + sys.path if p and os.path.isabs(p)]
    for path in searched:
        path = os.path.normpath(path)
        rel = os.path.relpath(path, prefix)
        # Inside the prefix itself, not in a deeper prefix such as /usr/local
        # for /usr, and a package folder rather than the standard library.
        if rel.startswith(("lib" + os.sep, "lib64" + os.sep)) and \
                os.path.basename(path) in ("site-packages", "dist-packages"):
            return rel, True
    paths = sysconfig.get_paths("posix_prefix" if os.name == "posix" else sysconfig.get_default_scheme(),
                                vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(paths["platlib"], prefix), False


if __name__ == "__main__":
    rel, found = site_dir(sys.argv[1])
    print(rel.replace(os.sep, "/"))
    print("searched" if found else "not searched")
