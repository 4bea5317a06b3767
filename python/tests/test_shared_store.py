"""The Python module on an etcd store: a lost update becomes ConflictError,
and reload() then lets the change be made again."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest

import velreg

ETCD = "/usr/bin/etcd"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def etcd():
    if not os.access(ETCD, os.X_OK):
        pytest.skip("etcd-server is not installed")
    data = tempfile.mkdtemp(prefix="velreg_py_etcd_")
    client, peer = f"http://127.0.0.1:{_free_port()}", f"http://127.0.0.1:{_free_port()}"
    log = open(os.path.join(data, "etcd.log"), "wb")
    proc = subprocess.Popen([ETCD, "--name", "t", "--data-dir", os.path.join(data, "d"),
                             "--listen-client-urls", client, "--advertise-client-urls", client,
                             "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                             "--initial-cluster", "t=" + peer, "--log-level", "error"],
                            stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                urllib.request.urlopen(client + "/health", timeout=0.5).read()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("etcd did not start: " + open(log.name).read())
                time.sleep(0.05)
        yield client.replace("http://", "etcd://")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        shutil.rmtree(data, ignore_errors=True)


def test_racing_writers_one_wins_the_other_gets_conflict(etcd):
    name = etcd + "/py/race"
    with velreg.open(name, writable=True, create=True) as reg:
        reg.root.set("count", 1)
    a = velreg.open(name, writable=True)
    b = velreg.open(name, writable=True)
    a.root.set("from a", 1)
    b.root.set("from b", 2)
    a.close()
    with pytest.raises(velreg.ConflictError) as e:
        b.flush()
    assert e.value.name
    b.reload()  # the winner's image, then the loser makes its change again
    assert "from a" in b.root and "from b" not in b.root
    b.root.set("from b", 2)
    b.close()
    with velreg.open(name) as reg:
        assert {v.name for v in reg.root} == {"count", "from a", "from b"}


def test_update_runs_the_edit_again_until_it_lands(etcd):
    name = etcd + "/py/update"
    calls = []

    def edit(reg):
        calls.append(dict((v.name, v.value) for v in reg.root))
        if len(calls) == 1:
            # Another writer's change lands between this load and its write.
            with velreg.open(name, writable=True) as other:
                other.root.set("other", 7)
        reg.root.set("mine", reg.root.get("count").value + 1)

    with velreg.open(name, writable=True, create=True) as reg:
        reg.root.set("count", 1)
    assert velreg.update(name, edit) == 2
    assert calls == [{"count": 1}, {"count": 1, "other": 7}]
    with velreg.open(name) as reg:
        assert {v.name: v.value for v in reg.root} == {"count": 1, "other": 7, "mine": 2}
    # An edit that fails writes nothing and is not tried again.
    with pytest.raises(ZeroDivisionError):
        velreg.update(name, lambda reg: 1 / 0)
    with pytest.raises(velreg.ConflictError):
        velreg.update(name, lambda reg: edit_that_always_races(reg, name), max_tries=2)


def edit_that_always_races(reg, name):
    with velreg.open(name, writable=True) as other:
        other.root.set("other", other.root.get("other").value + 1)
    reg.root.set("lost", 1)
