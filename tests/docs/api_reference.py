#!/usr/bin/env python3
"""The API reference builds from the public headers without a single
warning: every public declaration documented, every reference resolved.

    api_reference.py DOXYGEN DOXYFILE OUTPUT_DIR

Runs doxygen on DOXYFILE with its output moved to OUTPUT_DIR (so the test
and the api-docs target never write the same files), prints every warning
and fails when there is one. Exits 77 (skipped) when doxygen is missing.
"""
import os
import shutil
import subprocess
import sys


def main():
    doxygen, doxyfile, out = sys.argv[1:4]
    if not doxygen or doxygen.endswith("-NOTFOUND"):
        print("doxygen is not installed (scripts/setup.sh installs it)")
        return 77
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    # Later settings win: the configuration as the target uses it, with
    # the output elsewhere.
    config = open(doxyfile, encoding="utf-8").read() + f'\nOUTPUT_DIRECTORY = "{out}"\n'
    run = subprocess.run([doxygen, "-"], input=config, capture_output=True, text=True)
    warnings = [line for line in (run.stdout + run.stderr).splitlines() if line.strip()]
    for line in warnings:
        print(line)
    index = os.path.join(out, "html", "index.html")
    if run.returncode != 0 or warnings or not os.path.exists(index):
        print(f"api reference: {len(warnings)} warning line(s), doxygen exit status {run.returncode}"
              + ("" if os.path.exists(index) else ", no html/index.html"))
        return 1
    print(f"api reference: no warnings ({index})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
