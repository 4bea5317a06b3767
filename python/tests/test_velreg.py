"""Tests of the Python module: values of every type, the with block,
errors, stale keys, threads, and agreement with the velreg tool."""

import os
import subprocess
import sys
import threading

import pytest

import velreg
from velreg import Type

TOOL = os.environ.get("VELREG_TOOL", "velreg")

# (type, python value) for every writable type, edges included.
ROUND_TRIPS = [
    (Type.BYTE, 255), (Type.WORD, 65535), (Type.DWORD, 0xFFFFFFFF),
    (Type.QWORD, 2**64 - 1), (Type.BOOL, True), (Type.BOOL, False),
    (Type.CHAR, 65), (Type.WCHAR, 0x263A), (Type.STRING, "Harbour Monitor"),
    (Type.STRING, ""), (Type.WSTRING, "Hafenübersicht ☺"), (Type.SHORT, -32768),
    (Type.LONG, -2**31), (Type.LONGLONG, -2**63), (Type.BINARY, b"\x00\xff\x10"), (Type.BINARY, b""),
]


@pytest.fixture
def image(tmp_path):
    return str(tmp_path / "app.vreg")


def test_every_type_round_trips_through_a_file(image):
    with velreg.open(image, writable=True, create=True) as reg:
        k = reg.root.create("types")
        for i, (t, v) in enumerate(ROUND_TRIPS):
            k.set(f"v{i}", v, type=t)
    with velreg.open(image) as reg:
        k = reg["types"]
        assert len(k) == len(ROUND_TRIPS)
        for i, (t, v) in enumerate(ROUND_TRIPS):
            got = k[f"v{i}"]
            assert got.type == t and got.value == v and type(got.value) is type(v), (t, v, got)


@pytest.mark.parametrize("value, expected", [
    (42, Type.DWORD), (2**32, Type.QWORD), (-1, Type.LONG), (-2**40, Type.LONGLONG),
    (True, Type.BOOL), ("text", Type.STRING), (b"\x01", Type.BINARY),
])
def test_default_types_follow_the_python_value(value, expected):
    reg = velreg.memory()
    reg.root.set("x", value)
    assert reg.root["x"].type == expected and reg.root["x"].value == value


@pytest.mark.parametrize("value, t, exc", [
    (256, Type.BYTE, ValueError), (-1, Type.DWORD, ValueError), ("x", Type.DWORD, TypeError),
    (1.5, None, TypeError), ("x", Type.BINARY, TypeError), (2**64, None, ValueError),
])
def test_bad_values_are_refused_and_change_nothing(value, t, exc):
    reg = velreg.memory()
    with pytest.raises(exc):
        reg.root.set("x", value, type=t)
    assert "x" not in reg.root


def test_open_limits_are_named_with_the_argument_that_raises_them():
    reg = velreg.memory()
    for i in range(500):
        reg.root.create(f"k{i}").set("v", "some text")
    image = reg.image()
    with pytest.raises(velreg.LimitError, match=r"decoded-size limit 1 KiB.*max_decoded raises it"):
        velreg.from_image(image, max_decoded=1024)
    with pytest.raises(velreg.LimitError, match=r"load-memory limit 64 KiB.*max_load_memory raises it"):
        velreg.from_image(image, max_load_memory=64 * 1024)
    loaded = velreg.from_image(image, max_decoded=0, max_load_memory=0)
    assert loaded.root.open("k499")["v"].value == "some text"
    small = velreg.memory(max_decoded=1024)
    small.root.set("big", b"x" * 4000)
    with pytest.raises(velreg.LimitError, match="max_decoded raises it"):
        small.image()


def test_keys_by_path_membership_and_iteration():
    reg = velreg.memory()
    acme = reg.root.create("Software/Acme")
    acme.set("Version", 42)
    acme.set("Name", "Acme")
    acme.create("Plugins")
    assert reg["Software\\Acme"].path == reg["Software/Acme"].path == "\\root key\\Software\\Acme"
    assert "Software/Acme" in reg and "Software/Nope" not in reg
    assert "Version" in acme and "Plugins" in acme and "Other" not in acme
    assert isinstance(reg["Software"]["Acme"], velreg.Key)
    assert [v.name for v in acme] == ["Version", "Name"]
    assert [k.name for k in reg["Software"].subkeys()] == ["Acme"]
    del acme["Name"]
    assert [v.name for v in acme.values()] == ["Version"]
    with pytest.raises(KeyError):
        acme["Name"]
    with pytest.raises(velreg.NotFoundError):
        reg["Software/Nope"]


def test_to_dict_and_update_use_the_export_shape():
    reg = velreg.memory()
    k = reg.root.create("net")
    k.set("port", 8443, type=Type.WORD)
    k.create("proxy").set("on", False)
    d = k.to_dict()
    assert d["name"] == "net"
    assert d["values"] == [{"name": "port", "type": 3, "value": 8443}]
    assert d["keys"][0]["values"] == [{"name": "on", "type": 6, "value": False}]
    other = velreg.memory()
    other.root.create("copy").update(d)
    assert other["copy/proxy"]["on"].value is False
    assert other["copy"]["port"].type == Type.WORD


def test_with_block_writes_back_only_without_an_exception(image):
    with velreg.open(image, writable=True, create=True) as reg:
        reg.root.set("kept", 1)
    with pytest.raises(RuntimeError):
        with velreg.open(image, writable=True) as reg:
            reg.root.set("lost", 2)
            raise RuntimeError("abandon the change")
    with velreg.open(image) as reg:
        assert "kept" in reg.root and "lost" not in reg.root


def test_read_only_registry_refuses_changes(image):
    with velreg.open(image, writable=True, create=True) as reg:
        reg.root.set("a", 1)
    with velreg.open(image) as reg:
        with pytest.raises(velreg.Error) as e:
            reg.root.set("a", 2)
        assert e.value.name == "ERR_READ_ONLY"


def test_damaged_image_raises_damaged_error(image):
    with velreg.open(image, writable=True, create=True) as reg:
        reg.root.set("a", "some text to fill the image")
    data = bytearray(open(image, "rb").read())
    data[len(data) // 2] ^= 0x40
    open(image, "wb").write(bytes(data))
    with pytest.raises(velreg.DamagedError) as e:
        velreg.open(image)
    assert e.value.code != 0 and e.value.name


def test_damaged_error_carries_what_check_says(image, tmp_path):
    with velreg.open(image, writable=True, create=True) as reg:
        reg.root.set("a", "some text to fill the image")
    data = bytearray(open(image, "rb").read())
    data[40] ^= 0x40  # inside the first checksum block
    bad = tmp_path / "bad.vreg"
    bad.write_bytes(bytes(data))
    with pytest.raises(velreg.DamagedError) as e:
        velreg.open(str(bad))
    err = e.value
    assert (err.code, err.name) == (velreg.codes["ERR_BAD_STORE"], "ERR_BAD_STORE")
    assert (err.layer, err.offset, err.reason) == ("checksum", 0, "check value mismatch")
    assert err.file_offset == 6 + 8 + 12  # after the image, scrambling and checksum headers
    out = subprocess.run([TOOL, "check", "--json", str(bad)], capture_output=True, text=True).stdout
    import json
    report = json.loads(out)
    assert (report["damaged_layer"], report["offset"], report["file_offset"], report["detail"]) == \
        (err.layer, err.offset, err.file_offset, err.reason)


# Result codes as the client maps them to its kinds of error, and the class
# each kind is raised as.
ERROR_KINDS = [
    ("ERR_NOT_FOUND", velreg.NotFoundError), ("ERR_OUT_OF_RANGE", velreg.NotFoundError),
    ("ERR_STORE_UNAVAILABLE", velreg.NotFoundError), ("ERR_BAD_STORE", velreg.DamagedError),
    ("ERR_READ_INCOMPLETE", velreg.DamagedError), ("ERR_STORE_CONFLICT", velreg.ConflictError),
    ("ERR_STORE_IO", velreg.StorageError), ("ERR_STORE_LIMIT", velreg.LimitError),
    ("ERR_BAD_PARAMETER", velreg.Error), ("ERR_READ_ONLY", velreg.Error),
    ("ERR_NO_MEMORY", velreg.Error),
]


@pytest.mark.parametrize("name, cls", ERROR_KINDS)
def test_each_error_kind_is_raised_as_its_class_with_its_code(name, cls):
    with pytest.raises(velreg.Error) as e:
        velreg._velreg._raise(velreg.codes[name], "what was done")
    assert type(e.value) is cls
    assert (e.value.code, e.value.name) == (velreg.codes[name], name)
    assert str(e.value).startswith("what was done")


def test_errors_raised_by_the_package_carry_their_codes(image):
    reg = velreg.memory()
    with pytest.raises(velreg.NotFoundError) as e:
        reg.root["missing"]
    assert (e.value.code, e.value.name) == (velreg.codes["ERR_NOT_FOUND"], "ERR_NOT_FOUND")
    with pytest.raises(velreg.NotFoundError) as e:
        reg["missing/key"]
    assert e.value.code == velreg.codes["ERR_NOT_FOUND"]
    with velreg.open(image, writable=True, create=True):
        with pytest.raises(velreg.LockedError) as e:
            velreg.open(image, writable=True, lock_wait=0)
    assert e.value.code == velreg.codes["ERR_STORE_UNAVAILABLE"]
    with pytest.raises(velreg.LimitError) as e:
        reg.root.set("long", "x" * 70000)
    assert e.value.code == velreg.codes["ERR_BAD_PARAMETER"]
    for cls in (velreg.Error, velreg.NotFoundError, velreg.DamagedError, velreg.LockedError,
                velreg.StorageError, velreg.LimitError, velreg.ConflictError, velreg.ValueTypeError):
        made = cls("message")
        assert made.code == velreg.codes[cls.default_code] and made.name == cls.default_code, cls


def test_assignment_keeps_the_stored_type_when_the_value_fits():
    reg = velreg.memory()
    k = reg.root.create("app")
    k.set("Port", 8443, type=Type.WORD)
    k.set("Flag", True)
    k.set("Title", "x", type=Type.WSTRING)
    k.set("Neg", -5, type=Type.SHORT)
    k["Port"] = 9443
    k["Flag"] = 0
    k["Title"] = "Fenêtre"
    k["Neg"] = -300
    assert [(v.name, v.type, v.value) for v in k] == [
        ("Port", Type.WORD, 9443), ("Flag", Type.BOOL, False),
        ("Title", Type.WSTRING, "Fenêtre"), ("Neg", Type.SHORT, -300)]


@pytest.mark.parametrize("name, value", [
    ("Port", 70000), ("Port", "9443"), ("Port", True), ("Flag", 5), ("Title", b"\x01"), ("Blob", "text"),
])
def test_a_value_the_stored_type_cannot_take_is_explained_and_changes_nothing(name, value):
    reg = velreg.memory()
    k = reg.root.create("app")
    k.set("Port", 8443, type=Type.WORD)
    k.set("Flag", True)
    k.set("Title", "x", type=Type.WSTRING)
    k.set("Blob", b"\x00")
    before = k.values()
    with pytest.raises(velreg.ValueTypeError) as e:
        k[name] = value
    assert isinstance(e.value, TypeError) and e.value.code == velreg.codes["ERR_BAD_PARAMETER"]
    assert f"{name!r} is stored as" in str(e.value) and "retype(" in str(e.value)
    assert k.values() == before


def test_an_explicit_type_the_stored_value_refuses_is_explained():
    reg = velreg.memory()
    k = reg.root.create("app")
    k.set("Name", "demo")
    with pytest.raises(velreg.ValueTypeError) as e:
        k.set("Name", 5, type=Type.DWORD)
    assert "stored as STRING, which cannot take a DWORD" in str(e.value)


def test_retype_and_rename_keep_the_values_place():
    reg = velreg.memory()
    k = reg.root.create("app")
    for name, value in [("a", 1), ("Port", 8443), ("z", "last")]:
        k.set(name, value)
    k.retype("Port", "8443")
    k.retype("a", 7, type=Type.BYTE)
    k.rename("z", "omega")
    assert [(v.name, v.type, v.value) for v in k] == [
        ("a", Type.BYTE, 7), ("Port", Type.STRING, "8443"), ("omega", Type.STRING, "last")]
    with pytest.raises(velreg.NotFoundError):
        k.retype("missing", 1)
    with pytest.raises(velreg.NotFoundError):
        k.rename("missing", "b")
    with pytest.raises(velreg.Error):
        k.rename("a", "Port")


def _write_without_close(path, **values):
    reg = velreg.open(path, writable=True, create=True)
    for name, value in values.items():
        reg.root.set(name, value)
    # The registry goes out of scope here without close() or a with block.


def test_a_registry_never_closed_writes_back_when_collected_and_warns(image):
    import gc
    with pytest.warns(ResourceWarning, match="was not closed"):
        _write_without_close(image, kept=1)
        gc.collect()
    with velreg.open(image) as reg:
        assert reg.root["kept"].value == 1
    # Its lock went with it: another writer gets in at once.
    with velreg.open(image, writable=True, lock_wait=0) as reg:
        assert reg.root["kept"].value == 1


def test_a_key_keeps_its_unclosed_registry_open(image):
    # Only the key is kept: the registry stays open while the key is used,
    # and its changes are written when both are gone.
    import gc
    with velreg.open(image, writable=True, create=True) as reg:
        reg.root.create("app")
    with pytest.warns(ResourceWarning, match="was not closed"):
        key = velreg.open(image, writable=True)["app"]
        gc.collect()
        key["kept"] = 1
        sub = velreg.open(image)["app"]
        assert sub.subkeys() == [] and sub.get("kept") is None
        del key, sub
        gc.collect()
    with velreg.open(image) as reg:
        assert reg["app"]["kept"].value == 1


def test_a_read_only_or_closed_registry_is_collected_without_a_warning(image):
    import gc
    import warnings
    with velreg.open(image, writable=True, create=True) as reg:
        reg.root.set("a", 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        reader = velreg.open(image)
        del reader
        writer = velreg.open(image, writable=True)
        writer.close()
        del writer
        gc.collect()


def test_missing_file_is_not_found(tmp_path):
    with pytest.raises(velreg.NotFoundError) as e:
        velreg.open(str(tmp_path / "absent.vreg"))
    assert isinstance(e.value, KeyError) and "ENOENT" in str(e.value)


def test_second_writer_gets_locked_error_and_readers_do_not_wait(image):
    with velreg.open(image, writable=True, create=True) as reg:
        reg.root.set("a", 1)
    with velreg.open(image, writable=True) as reg:
        reg.root.set("a", 2)
        with pytest.raises(velreg.LockedError):
            velreg.open(image, writable=True, lock_wait=0.1)
        with velreg.open(image) as reader:  # sees the last written image at once
            assert reader.root["a"].value == 1
    with velreg.open(image, writable=True, lock_wait=0.1) as reg:
        assert reg.root["a"].value == 2


def test_replace_starts_from_an_empty_tree(image):
    with velreg.open(image, writable=True, create=True) as reg:
        reg.root.set("old", 1)
    with velreg.open(image, writable=True, replace=True) as reg:
        reg.root.set("new", 2)
    with velreg.open(image) as reg:
        assert [v.name for v in reg.root] == ["new"]


def test_stale_key_raises_instead_of_crashing():
    reg = velreg.memory()
    a = reg.root.create("a")
    a.create("b").set("x", 1)
    b = reg["a/b"]
    reg.root.remove("a")
    with pytest.raises(velreg.NotFoundError):
        b.values()
    with pytest.raises(velreg.NotFoundError):
        b.set("y", 2)
    reg.close()
    with pytest.raises(velreg.Error):
        reg.root


def test_two_threads_work_at_once(tmp_path):
    errors = []

    def work(n):
        try:
            path = str(tmp_path / f"t{n}.vreg")
            for round_ in range(20):
                with velreg.open(path, writable=True, create=True) as reg:
                    k = reg.root.create(f"k{round_}")
                    for i in range(50):
                        k.set(f"v{i}", i * n)
            with velreg.open(path) as reg:
                assert len(reg.root.subkeys()) == 20
                assert reg["k19"]["v49"].value == 49 * n
        except Exception as e:  # reported to the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_image_written_from_python_reads_the_same_in_the_tool(image, tmp_path):
    with velreg.open(image, writable=True, create=True) as reg:
        k = reg.root.create("app")
        for i, (t, v) in enumerate(ROUND_TRIPS):
            k.set(f"v{i}", v, type=t)
        expected = reg.root.to_dict()
    out = subprocess.run([TOOL, "export", image], check=True, capture_output=True, text=True).stdout
    import json
    assert json.loads(out)["root"] == expected
    # And the tool's change is seen by Python.
    subprocess.run([TOOL, "set", image, "app", "from tool", "dword", "7"], check=True)
    with velreg.open(image) as reg:
        assert reg["app"]["from tool"].value == 7


def test_documented_example_prints_what_the_document_says(tmp_path):
    doc = open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "python.md"), encoding="utf-8").read()
    section = doc[doc.index("# Python"):]
    code = section[section.index("```python\n") + 10:section.index("```\n", section.index("```python"))]
    printed = section[section.index("which prints\n\n") + 14:]
    expected = "".join(line[4:] + "\n" for line in printed.split("\n\n")[0].splitlines())
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(velreg.__file__))))
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected


def test_version_is_the_source_trees():
    version = open(os.path.join(os.path.dirname(__file__), "..", "..", "VERSION"), encoding="utf-8").read().strip()
    assert velreg.__version__ == version


SITE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "site_dir.py")


@pytest.mark.parametrize("prefix", ["/usr/local", "/usr", sys.prefix])
def test_install_folder_is_on_the_interpreters_path_for_its_prefix(prefix):
    out = subprocess.run([sys.executable, SITE_DIR, prefix], capture_output=True, text=True, check=True)
    rel, searched = out.stdout.split("\n")[:2]
    folder = os.path.normpath(os.path.join(prefix, rel))
    if searched == "searched":
        assert folder in [os.path.normpath(p) for p in sys.path if p]
    else:  # a prefix the interpreter does not search: the standard layout's folder
        assert rel.startswith("lib") and rel.endswith("site-packages")
