"""The shipped type stub agrees with the installed module."""

import ast
import os
import runpy
import subprocess
import sys
import textwrap
import types

import pytest

import sorvanta_comm_py

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check_stubs.py")
SOURCE_STUB = os.path.join(ROOT, "python", "sorvanta_comm_py-stubs", "__init__.pyi")



def load_check():
    # The check is a script, not a package module: run it as one without its
    # main block and hand out its functions.
    return types.SimpleNamespace(**runpy.run_path(CHECK, run_name="check_stubs"))


def stub_members():
    with open(SOURCE_STUB, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names = []
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and member.name not in names:
                    names.append(member.name)
            for name in names:
                yield node.name, name


def run_check(*args):
    return subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True,
                          timeout=60)


def test_installed_stub_matches_module_and_source():
    result = run_check()
    assert result.returncode == 0, result.stderr
    installed = result.stdout.split(" matches ")[0].split("check_stubs: ", 1)[1]
    with open(installed, "rb") as a, open(SOURCE_STUB, "rb") as b:
        assert a.read() == b.read(), "installed stub is not the one in the source tree"


def test_check_reports_a_drifted_stub(tmp_path):
    with open(SOURCE_STUB, encoding="utf-8") as f:
        text = f.read()
    drifted = tmp_path / "drifted.pyi"
    drifted.write_text(text.replace("timeout: typing.SupportsIndex = 500) -> bytes",
                                    "timeout: typing.SupportsIndex = 5000) -> bytes"),
                       encoding="utf-8")
    result = run_check("--stub", str(drifted))
    assert result.returncode == 1
    assert "SorvantaComms.read_register" in result.stderr


def test_capture_package_stub_matches_its_module(tmp_path):
    result = run_check("--module", "sorvanta_comm_capture")
    assert result.returncode == 0, result.stderr
    installed = result.stdout.split(" matches ")[0].split("check_stubs: ", 1)[1]
    source = os.path.join(ROOT, "python", "sorvanta_comm_capture", "__init__.pyi")
    with open(installed, "rb") as a, open(source, "rb") as b:
        assert a.read() == b.read(), "installed stub is not the one in the source tree"
    with open(source, encoding="utf-8") as f:
        drifted = f.read().replace("latency: typing.SupportsFloat = 0.002", "latency: float = 0.002")
    path = tmp_path / "drifted.pyi"
    path.write_text(drifted, encoding="utf-8")
    result = run_check("--module", "sorvanta_comm_capture", "--stub", str(path))
    assert result.returncode == 1 and "Capture.__init__" in result.stderr


@pytest.mark.parametrize("cls, name", list(stub_members()), ids="{0[0]}.{0[1]}".format)
def test_each_docstring_and_signature_is_the_stubs(cls, name):
    check = load_check()
    with open(SOURCE_STUB, encoding="utf-8") as f:
        tree = check.qualify_classes(ast.parse(f.read()), "sorvanta_comm_py")
    classdef = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls)
    funcs = [n for n in classdef.body if isinstance(n, ast.FunctionDef) and n.name == name]
    problems = []
    expected = check.render_function_doc(name, funcs, "sorvanta_comm_py." + cls, problems, name)
    assert problems == []
    assert check.module_doc(getattr(sorvanta_comm_py, cls).__dict__[name]) == expected


@pytest.mark.parametrize("old, new, member", [
    ("timeout: typing.SupportsIndex = 500) -> list[float]:\n        \"\"\"Reads and returns raw",
     "timeout: typing.SupportsInt = 500) -> list[float]:\n        \"\"\"Reads and returns raw",
     "SorvantaComms.read_raw"),
    ("collections.abc.Sequence[typing.SupportsIndex]) -> None:\n        \"\"\"Zeroes the sensor\"",
     "collections.abc.Sequence[typing.SupportsInt]) -> None:\n        \"\"\"Zeroes the sensor\"",
     "SorvantaComms.zero"),
    ("def flash_firmware(self, port: str, firmware_path: str, progress_callback: "
     "collections.abc.Callable[[int, int], object]",
     "def flash_firmware(self, port: str, firmware_path: str, progress_callback: "
     "collections.abc.Callable[[typing.SupportsInt, typing.SupportsInt], None]",
     "FlashTool.flash_firmware"),
    ("progress_callback: collections.abc.Callable[[int, int], object] | None = None) -> None:\n"
     "        \"\"\"Flashes firmware from memory to device via",
     "progress_callback: collections.abc.Callable[[int, int], None] | None = None) -> None:\n"
     "        \"\"\"Flashes firmware from memory to device via", "FlashTool.flash_firmware_memory"),
    ("def read(self, timeout: typing.SupportsIndex = 500)", "def read(self, timeout: int = 500)",
     "SorvantaComms.read"),
], ids=["SupportsInt", "sequence-of-SupportsInt", "callback-as-rendered", "callback-returning-None",
        "plain-int"])
def test_only_the_convention_is_accepted(tmp_path, old, new, member):
    with open(SOURCE_STUB, encoding="utf-8") as f:
        text = f.read()
    assert text.count(old) == 1
    path = tmp_path / "other.pyi"
    path.write_text(text.replace(old, new), encoding="utf-8")
    problems = load_check().problems_of("sorvanta_comm_py", str(path))
    assert len(problems) == 1 and ("sorvanta_comm_py.%s:" % member) in problems[0], problems


TYPED_USE = textwrap.dedent("""
    import sorvanta_comm_py as sc

    def progress(done: int, total: int) -> None:
        print(done * 100 // total)

    tool = sc.FlashTool()
    tool.flash_firmware("/dev/ttyACM0", "fw.bin", progress)
    tool.flash_firmware_memory(3, b"", lambda done, total: done < total)
    s = sc.SorvantaComms()
    s.connect(7)
    s.zero([1, 2])
    raw: list[float] = s.read_raw(timeout=500)
""")

MISUSE = textwrap.dedent("""
    import sorvanta_comm_py as sc
    s = sc.SorvantaComms()
    s.connect(7.0)
    s.read_raw(timeout=1.5)
    s.zero([1.0])
""")


def test_type_checker_accepts_natural_use_and_rejects_what_the_module_refuses(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(TYPED_USE, encoding="utf-8")
    (tmp_path / "misuse.py").write_text(MISUSE, encoding="utf-8")
    mypy = [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull]
    use = subprocess.run(mypy + ["--strict", "use.py"], cwd=tmp_path, capture_output=True,
                         text=True, timeout=300)
    assert use.returncode == 0, use.stdout
    misuse = subprocess.run(mypy + ["misuse.py"], cwd=tmp_path, capture_output=True, text=True,
                            timeout=300)
    assert [line.split(":")[1] for line in misuse.stdout.splitlines() if ": error:" in line] == \
        ["4", "5", "6"], misuse.stdout


def test_board_native_stub_matches_its_module():
    import sorvanta_comm_board

    installed = os.path.join(os.path.dirname(sorvanta_comm_board.__file__), "_board.pyi")
    source = os.path.join(ROOT, "python", "sorvanta_comm_board", "_board.pyi")
    with open(installed, "rb") as a, open(source, "rb") as b:
        assert a.read() == b.read(), "installed stub is not the one in the source tree"
    result = run_check("--module", "sorvanta_comm_board._board", "--stub", installed)
    assert result.returncode == 0, result.stderr
