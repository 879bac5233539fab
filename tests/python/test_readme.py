"""The README's Python examples for the session run as written against the
simulated sensor (its /dev/ttyACM0 replaced by the simulator's port)."""

import re
from pathlib import Path

import pytest

import sorvanta_comm_py as sc

README = Path(__file__).resolve().parents[2] / "README.md"


def readme_block(marker):
    """The README's Python code block that contains `marker`."""
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    found = [block for block in blocks if marker in block]
    assert len(found) == 1, "the README has %d Python blocks with %r" % (len(found), marker)
    return found[0]


def run_block(marker, port=None, **names):
    code = readme_block(marker)
    if port is not None:
        code = code.replace('"/dev/ttyACM0"', repr(port))
    names = dict(names)
    exec(compile(code, "README.md: " + marker, "exec"), names)
    return names


@pytest.fixture
def params_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_block("msgpack.packb(document)")
    return tmp_path / "skin_params.msgpack"


def test_parameter_file_example_gives_the_models_it_describes(params_file):
    s = sc.SorvantaComms()
    s.init(str(params_file))
    # raw 0 -> 0.01 x; raw 1 -> quadratic above 50, the line to its value at 50 below;
    # raw 2 -> the table 0, 1.5, 4, 9, 20 over 0..4000.
    assert s.translate([100, 1001, 2000]) == pytest.approx([1.0, 0.02 * 1001 + 1e-6 * 1001 ** 2, 4.0],
                                                             rel=1e-12)
    below = 0.02 * 50 + 1e-6 * 50 ** 2
    assert s.translate([0, 25, 2500])[1:] == pytest.approx([below / 2, 6.5], rel=1e-12)


def test_quick_start_and_register_examples_run(params_file, sensor_factory, capsys):
    sensor = sensor_factory(protocol=4, channels=3, rate=200)
    names = run_block("s = sc.SorvantaComms()", sensor.path)
    assert len(names["raw"]) == 3 and len(names["cal"]) == 3
    assert capsys.readouterr().out.split() == [sc.__version__, sc.SorvantaComms.version]
    names = run_block("s.write_register(", sensor.path, s=names["s"])
    assert names["value"] == b"\x01\xff"
