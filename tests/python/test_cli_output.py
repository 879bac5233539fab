"""The commands' output files: refused when they exist, warned about when their
suffix names another format, and complete or absent after an interruption."""

import os
import stat
import subprocess
import sys

import pytest

from sorvanta_comm_cli.errors import UserError
from sorvanta_comm_cli.output import OutputFile


@pytest.fixture
def umask_027():
    previous = os.umask(0o027)
    yield
    os.umask(previous)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_a_new_file_appears_whole_with_the_umask_and_nothing_beside_it(tmp_path, umask_027):
    target = tmp_path / "out.csv"
    with OutputFile(target, "CSV") as out:
        with out.open("w") as f:
            f.write("a,b\n")
        assert not target.exists(), "the target appeared before it was complete"
        assert os.path.dirname(out.temporary) == str(tmp_path)
        assert out.temporary.endswith(".csv")
    assert target.read_text() == "a,b\n"
    assert mode_of(target) == 0o640
    assert os.listdir(tmp_path) == ["out.csv"]


def test_an_existing_file_is_refused_or_replaced_keeping_its_mode(tmp_path):
    target = tmp_path / "out.npz"
    target.write_text("old")
    os.chmod(target, 0o604)
    with pytest.raises(UserError, match="out.npz exists: choose another name, or use --overwrite"):
        OutputFile(target, "NumPy .npz")
    with OutputFile(target, "NumPy .npz", overwrite=True) as out:
        with open(out.temporary, "w") as f:   # as a library that takes a path writes
            f.write("new")
    assert target.read_text() == "new"
    assert mode_of(target) == 0o604


def test_a_file_that_appears_meanwhile_is_kept(tmp_path):
    target = tmp_path / "out.csv"
    with pytest.raises(UserError, match="exists"):
        with OutputFile(target, "CSV") as out:
            out.open("w").close()
            target.write_text("someone else's")
    assert target.read_text() == "someone else's"
    assert os.listdir(tmp_path) == ["out.csv"]


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, OSError(28, "No space left")],
                         ids=["ctrl-c", "disk-full"])
@pytest.mark.parametrize("existing", [False, True], ids=["new", "replacing"])
def test_an_interrupted_write_leaves_the_old_state(tmp_path, interruption, existing):
    target = tmp_path / "out.csv"
    if existing:
        target.write_text("old")
    with pytest.raises(type(interruption) if isinstance(interruption, Exception)
                       else interruption):
        with OutputFile(target, "CSV", overwrite=True) as out:
            with out.open("w") as f:
                f.write("partial,row")
            raise interruption
    assert os.listdir(tmp_path) == (["out.csv"] if existing else [])
    if existing:
        assert target.read_text() == "old"


def test_a_directory_output_replaces_a_full_one(tmp_path):
    target = tmp_path / "bag"
    target.mkdir()
    (target / "old.db3").write_text("old")
    with OutputFile(target, "rosbag2", overwrite=True, directory=True) as out:
        assert os.path.isdir(out.temporary)
        (tmp_path / out.temporary / "new.db3").write_text("new")
    assert os.listdir(target) == ["new.db3"]
    assert os.listdir(tmp_path) == ["bag"]


SUFFIXES = [
    # (name, format written, format its suffix names when that warns)
    ("x.npz", "CSV", "NumPy .npz"),
    ("rec.CSV", "HDF5", "CSV"),
    ("rec.Hdf5", "CSV", "HDF5"),
    ("rec.h5", "MCAP", "HDF5"),
    ("run.mcap", "rosbag2", "MCAP"),
    ("run.csv", "CSV", None),
    ("run.H5", "HDF5", None),
    ("run.hdf5", "HDF5", None),
    ("run", "CSV", None),
    ("run.txt", "CSV", None),
    ("-", "CSV", None),
]


@pytest.mark.parametrize("name, fmt, named", SUFFIXES)
def test_a_suffix_of_another_format_warns(tmp_path, monkeypatch, capsys, name, fmt, named):
    monkeypatch.chdir(tmp_path)
    OutputFile(name, fmt, command="export")
    expected = ("sorvanta export: warning: %s has the suffix of %s files, but %s is written to "
                "it\n" % (name, named, fmt)) if named else ""
    assert capsys.readouterr().err == expected


def cli(*args):
    return subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", *map(str, args)],
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


def test_stream_csv_refuses_an_existing_file_and_warns_on_a_suffix(tmp_path):
    existing = tmp_path / "run.csv"
    existing.write_text("keep me\n")
    refused = cli("stream", "--simulate", "-n", 2, "--csv", existing)
    assert refused.returncode == 1
    assert refused.stderr == ("sorvanta stream: error: %s exists: choose another name, or use "
                              "--overwrite\n" % existing)
    assert existing.read_text() == "keep me\n"

    replaced = cli("stream", "--simulate", "-n", 2, "-q", "--csv", existing, "--overwrite")
    assert replaced.returncode == 0, replaced.stderr
    assert existing.read_text().startswith("host_time,elapsed_s,raw0")

    odd = tmp_path / "run.npz"
    warned = cli("stream", "--simulate", "-n", 2, "-q", "--csv", odd)
    assert warned.returncode == 0, warned.stderr
    assert warned.stderr.splitlines()[0] == ("sorvanta stream: warning: %s has the suffix of "
                                             "NumPy .npz files, but CSV is written to it" % odd)
    assert odd.read_text().startswith("host_time,elapsed_s,raw0")


def test_record_warns_on_a_csv_name_and_still_writes_hdf5(tmp_path):
    import h5py

    out = tmp_path / "rec.CSV"
    result = cli("record", "--simulate", "-n", 5, "-o", out)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines()[0] == ("sorvanta record: warning: %s has the suffix of CSV "
                                             "files, but HDF5 is written to it" % out)
    with h5py.File(out, "r") as f:
        assert len(f["seq"]) == 5
