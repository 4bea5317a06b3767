#!/usr/bin/env python3
"""Runs every command that a document shows with its output, and compares.

    doc_examples.py SOURCE_DIR BUILD_DIR DOC.md...

In a document, an indented block whose lines start with "$ " is an example:
each "$ " line is a command (a line ending in a backslash goes on in the
next), and the lines after it, up to the next command or the block's end,
are what it prints (standard output and error together). All examples of a
document run in one bash session, in order, starting in SOURCE_DIR with
BUILD_DIR/tools first on the path (and "$PWD/build/default", where a
document names the default build, read as BUILD_DIR); so a walkthrough's `cd "$(mktemp -d)"` and its
files carry over from one command to the next.

In the expected output, "[...]" stands for any text within a line, and a
line holding only "[...]" for any number of lines. HTML comments steer the
run:

    <!-- examples: setup          commands run before the document's first
    velreg create app.vreg        example, not shown to the reader
    -->
    <!-- examples: skip REASON -->   the next block is shown, not run
    <!-- examples: needs python -->  the examples need the Python module
                                     (a build without it passes --without
                                     python, and the document is left out)
    <!-- examples: etcd -->          an etcd server is started for the
                                     document; "127.0.0.1:2379" in its
                                     examples names that server
    <!-- examples: env SCRIPT -->    SCRIPT (a path in SOURCE_DIR) starts
                                     what the examples need, see below

An env script runs as `bash SCRIPT DIR` in a scratch folder DIR of its own,
in a process group of its own, before the examples. On standard output it
prints "rewrite FROM TO" lines (FROM in the document's commands and outputs
is read as TO, as "127.0.0.1:2379" is for the etcd server) and then "ready";
it may then stay running (its servers with it). "/tmp/vd" in the document
names DIR. When the examples are done, or failed, or ran out of time, the
checker kills the script's whole process group and removes DIR; a script
that is not ready within 60 s fails the document.

A "$ " line that is neither run nor skipped with a reason fails the check,
so no example can drift unnoticed.
"""
import os
import re
import select
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import time

MARK = "@@velreg-doc-example@@"
DIRECTIVE = re.compile(r"<!--\s*examples:\s*(\w+)(.*?)-->", re.S)


class Example:
    def __init__(self, doc, line, command):
        self.doc, self.line, self.command, self.expected = doc, line, command, []


def parse(path):
    """The document's examples, its setup commands and its options."""
    lines = open(path, encoding="utf-8").read().split("\n")
    examples, setup, options, errors = [], [], set(), []
    skip_next = False
    text = "\n".join(lines)
    for m in DIRECTIVE.finditer(text):
        kind, rest = m.group(1), m.group(2).strip()
        if kind == "setup":
            setup.extend(l for l in rest.split("\n") if l.strip())
        elif kind == "etcd":
            options.add("etcd")
        elif kind == "env":
            if not rest:
                errors.append(f"{path}: an env directive without its script")
            options.add(("env", rest))
        elif kind == "needs":
            options.add(("needs", rest))
        elif kind == "skip" and not rest:
            errors.append(f"{path}: a skip without its reason")
    i = 0
    while i < len(lines):
        line = lines[i]
        m = DIRECTIVE.search(line)
        if m and m.group(1) == "skip":
            skip_next = True
        if not line.startswith("    "):
            i += 1
            continue
        # An indented block: up to the next line that is neither indented
        # nor blank (a blank line followed by an indented one stays inside).
        start = i
        while i < len(lines) and (lines[i].startswith("    ") or
                                  (lines[i] == "" and i + 1 < len(lines) and lines[i + 1].startswith("    "))):
            i += 1
        block = lines[start:i]
        if not any(l.startswith("    $ ") for l in block):
            skip_next = False
            continue
        if skip_next:
            skip_next = False
            continue
        current = None
        k = 0
        while k < len(block):
            l = block[k]
            if l.startswith("    $ "):
                command = l[6:]
                first = start + k + 1
                while command.endswith("\\") and k + 1 < len(block):
                    k += 1
                    command += "\n" + block[k][4:]
                current = Example(path, first, command)
                examples.append(current)
            elif current is not None:
                current.expected.append(l[4:])
            k += 1
        # The blank lines that separate blocks belong to none of them.
        while current is not None and current.expected and current.expected[-1] == "":
            current.expected.pop()
    return examples, setup, options, errors


def matches(expected, actual):
    """Whether the actual lines fit the expected ones, with [...] wildcards."""
    def line_fits(e, a):
        if "[...]" not in e:
            return e == a
        return re.fullmatch(".*".join(re.escape(p) for p in e.split("[...]")), a, re.S) is not None

    def fit(ei, ai):
        if ei == len(expected):
            return ai == len(actual)
        if expected[ei] == "[...]":
            return any(fit(ei + 1, k) for k in range(ai, len(actual) + 1))
        return ai < len(actual) and line_fits(expected[ei], actual[ai]) and fit(ei + 1, ai + 1)

    return fit(0, 0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Etcd:
    """One etcd member on free ports, in a folder of its own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velreg-doc-etcd-")
        self.port, peer = free_port(), free_port()
        client, peer_url = f"http://127.0.0.1:{self.port}", f"http://127.0.0.1:{peer}"
        self.proc = subprocess.Popen(
            ["etcd", "--name", "doc", "--data-dir", self.dir, "--listen-client-urls", client,
             "--advertise-client-urls", client, "--listen-peer-urls", peer_url,
             "--initial-advertise-peer-urls", peer_url, "--initial-cluster", f"doc={peer_url}",
             "--log-level", "error"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise RuntimeError("etcd did not start")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class EnvScript:
    """A document's own setup script, with everything it started."""

    def __init__(self, script, source_dir):
        self.dir = tempfile.mkdtemp(prefix="velreg-doc-env-")
        self.rewrites = {"/tmp/vd": self.dir}
        self.proc = subprocess.Popen(["bash", os.path.join(source_dir, script), self.dir], cwd=source_dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        deadline, seen = time.time() + 60, b""
        fd = self.proc.stdout.fileno()
        # Until it says so, or ends, or runs out of time; something it
        # left running may hold its output open after it ended.
        while b"ready\n" not in seen and time.time() < deadline:
            if not select.select([fd], [], [], 0.2)[0]:
                if self.proc.poll() is not None:
                    break
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            seen += chunk
        lines = seen.decode(errors="replace").split("\n")
        if "ready" in lines:
            for words in (l.split() for l in lines[:lines.index("ready")]):
                if len(words) == 3 and words[0] == "rewrite":
                    self.rewrites[words[1]] = words[2]
            return
        seen = [seen.decode(errors="replace")]
        try:
            with open(os.path.join(self.dir, "env.log"), errors="replace") as f:
                seen.append(f.read())
        except OSError:
            pass
        how = "in 60 s" if self.proc.poll() is None else f"(it ended with exit code {self.proc.returncode})"
        self.stop()
        raise RuntimeError(f"{script} did not get ready {how}: {''.join(seen)[-400:]!r}")

    def stop(self):
        # The script leads its group until it is reaped, so the group's id
        # names only what it started.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_document(path, source_dir, build_dir):
    tool_dir = os.path.join(build_dir, "tools")
    examples, setup, options, errors = parse(path)
    if errors or not examples:
        return examples, errors
    etcd = Etcd() if "etcd" in options else None
    envs = []
    try:
        for o in sorted(o for o in options if isinstance(o, tuple) and o[0] == "env"):
            envs.append(EnvScript(o[1], source_dir))
    except RuntimeError as e:
        for env_script in envs:
            env_script.stop()
        if etcd:
            etcd.stop()
        return examples, errors + [f"{path}: {e}"]
    # The documents name the default build; the test runs the build it
    # belongs to. All names are replaced in one pass, so that a replacement
    # is never read again as a name.
    names = {"$PWD/build/default": build_dir}
    if etcd:
        names["127.0.0.1:2379"] = f"127.0.0.1:{etcd.port}"
    for env_script in envs:
        names.update(env_script.rewrites)
    pattern = re.compile("|".join(re.escape(n) for n in sorted(names, key=len, reverse=True)))
    def rewrite(s):
        return pattern.sub(lambda m: names[m.group(0)], s)
    script = ["exec 2>&1"] + setup + [f"echo {MARK}"]
    for e in examples:
        script += [rewrite(e.command), f"echo {MARK}"]
    env = dict(os.environ, PATH=tool_dir + os.pathsep + os.environ["PATH"], LC_ALL="C.UTF-8",
               COLUMNS="80")
    env.pop("CDPATH", None)
    # Its own process group, so a command left running in the background
    # cannot hold the check past its time.
    proc = subprocess.Popen(["bash", "--noprofile", "--norc", "-c", "\n".join(script)], cwd=source_dir,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        out, _ = proc.communicate()
        errors.append(f"{path}: the examples took longer than 120 s")
    finally:
        for env_script in envs:
            env_script.stop()
        if etcd:
            etcd.stop()
    parts = out.split(MARK + "\n")
    if len(parts) != len(examples) + 2:
        errors.append(f"{path}: the examples stopped after {len(parts) - 2} of {len(examples)}"
                      f" (output: {out[-400:]!r})")
        return examples, errors
    for e, got in zip(examples, parts[1:-1]):
        actual = got.split("\n")
        if actual and actual[-1] == "":
            actual.pop()
        expected = [rewrite(l) for l in e.expected]
        if not matches(expected, actual):
            errors.append(f"{path}:{e.line}: $ {e.command}\n  expected:\n" +
                          "".join(f"    {l}\n" for l in expected) + "  printed:\n" +
                          "".join(f"    {l}\n" for l in actual))
    return examples, errors


def features(options):
    """What a document's examples need of the build: "etcd" for those that
    start etcd servers, and whatever `<!-- examples: needs NAME -->` says."""
    need = set()
    for o in options:
        if o == "etcd" or (isinstance(o, tuple) and o[0] == "env"):
            need.add("etcd")
        elif isinstance(o, tuple) and o[0] == "needs":
            need.add(o[1])
    return need


def main():
    # --without NAME: this build lacks NAME (the 32-bit one has no etcd store
    # and no Python module); the documents that need it are left out, and
    # said so.
    args, without = [], set()
    it = iter(sys.argv[1:])
    for a in it:
        if a == "--without":
            without.add(next(it))
        elif a.startswith("--without="):
            without.add(a[len("--without="):])
        elif a:
            args.append(a)
    source_dir, build_dir, docs = args[0], args[1], args[2:]
    passed = failed = 0
    for doc in docs:
        missing = features(parse(doc)[2]) & without
        if missing:
            print(f"skipped: {doc}: this build has no {', '.join(sorted(missing))}")
            continue
        examples, errors = run_document(doc, source_dir, build_dir)
        for e in errors:
            print("FAILED:", e)
        failed += len(errors)
        passed += max(0, len(examples) - len(errors))
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
