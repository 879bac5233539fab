"""Names of files and ports: a NUL inside one is refused, never cut at.

Each case has a real file or port at the name before the NUL, so a
truncating conversion would go on with the wrong target.
"""

import os
import pty
import tty

import pytest

import sorvanta_comm_py as sc


@pytest.fixture
def targets(tmp_path):
    master, slave = pty.openpty()
    tty.setraw(slave)
    params = tmp_path / "p.msgpack"
    params.write_bytes(b"\x91\x03")  # [3]: a valid parameter file
    image = tmp_path / "fw.bin"
    image.write_bytes(b"\x00" * 64)
    yield {"port": os.ttyname(slave), "params": str(params), "image": str(image)}
    os.close(master)
    os.close(slave)


@pytest.mark.parametrize("call, parameter", [
    (lambda t: sc.SorvantaComms().connect(t["port"] + "\0zz"), "port"),
    (lambda t: sc.SorvantaComms().connect(port="\0" + t["port"]), "port"),
    (lambda t: sc.SorvantaComms().init(t["params"] + "\0zzz"), "file_name"),
    (lambda t: sc.SorvantaComms().init("3\0"), "file_name"),
    (lambda t: sc.FlashTool().flash_firmware(t["port"] + "\0", t["image"]), "port"),
    (lambda t: sc.FlashTool().flash_firmware(t["port"], t["image"] + "\0.hex"), "firmware_path"),
    (lambda t: sc.FlashTool().flash_firmware(7, t["image"] + "\0"), "firmware_path"),
    (lambda t: sc.FlashTool().flash_firmware_memory(t["port"] + "\0", b"\x01"), "port"),
], ids=["connect", "connect-keyword", "init-file", "init-number", "flash-port", "flash-path",
        "flash-fd-path", "flash-memory-port"])
def test_nul_in_a_name_is_refused(targets, call, parameter):
    with pytest.raises(ValueError, match="^%s must not contain a NUL character$" % parameter):
        call(targets)


def test_names_are_str_only(targets):
    s = sc.SorvantaComms()
    with pytest.raises(TypeError):
        s.connect(targets["port"].encode())
    with pytest.raises(TypeError):
        s.init(targets["params"].encode())
    s.init(targets["params"])  # the same names as str are fine
    s.connect(targets["port"])
    assert s.is_connected()
