"""The shipped type stub agrees with the installed module."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check_stubs.py")
SOURCE_STUB = os.path.join(ROOT, "python", "sorvanta_comm_py-stubs", "__init__.pyi")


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
    drifted.write_text(text.replace("timeout: typing.SupportsInt = 500) -> bytes",
                                    "timeout: typing.SupportsInt = 5000) -> bytes"),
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


def test_board_native_stub_matches_its_module():
    import sorvanta_comm_board

    installed = os.path.join(os.path.dirname(sorvanta_comm_board.__file__), "_board.pyi")
    source = os.path.join(ROOT, "python", "sorvanta_comm_board", "_board.pyi")
    with open(installed, "rb") as a, open(source, "rb") as b:
        assert a.read() == b.read(), "installed stub is not the one in the source tree"
    result = run_check("--module", "sorvanta_comm_board._board", "--stub", installed)
    assert result.returncode == 0, result.stderr
