"""`sorvanta board` and the board-tool side of `sorvanta flash`, end to end:
real processes against the simulated board."""

import json
import os
import signal
import stat
import struct
import subprocess
import sys

import pytest
from intelhex import IntelHex

from sorvanta_comm_sim.board import BoardProcess
from sorvanta_comm_sim.board.chips import find_chip
from sorvanta_comm_sim.board.firmware import firmware_image

SAMD21 = find_chip("ATSAMD21G18A")

INFO_KEYS = {"chip", "chip_id", "flash_base", "flash_size", "page_size", "pages", "app_start",
             "lock_regions", "locked", "security", "bod", "bor", "boot_flash"}


def cli(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", *map(str, args)],
                          capture_output=True, timeout=120, input=stdin)


def start_cli(*args):
    return subprocess.Popen([sys.executable, "-m", "sorvanta_comm_cli", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def last_line(stream):
    lines = stream.decode().strip().splitlines()
    return lines[-1] if lines else ""


def dump(sim, tmp_path):
    path = tmp_path / "dump.bin"
    sim.command("dump %s" % path)
    return path.read_bytes()


@pytest.fixture
def sim():
    board = BoardProcess("--chip", "ATSAMD21G18A", "--no-extensions")
    yield board
    board.close()


def test_commands_reach_the_board_and_start_its_firmware_again(sim, tmp_path):
    result = cli("board", sim.path, "info", "--json")
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    assert INFO_KEYS <= set(info) and info["chip"] == "ATSAMD21G18A"
    assert sim.stats()["resets"] == 1

    steps = [
        (("lock", "0,2"), lambda s: s["locked"] == [0, 2]),
        (("unlock", "2"), lambda s: s["locked"] == [0]),
        (("unlock",), lambda s: s["locked"] == []),
        (("bod", "off", "--stay"), lambda s: s["bod33"] & 0x2 == 0),
        (("bod", "on"), lambda s: s["bod33"] & 0x2 != 0),
    ]
    resets = 1
    for words, check in steps:
        result = cli("board", sim.path, *words)
        assert result.returncode == 0, result.stderr
        assert len(result.stdout.decode().strip().splitlines()) == 1
        stats = sim.stats()
        assert check(stats), (words, stats)
        # A brown-out setting, which a reset would undo, keeps the board in
        # its monitor.
        resets += "--stay" not in words and words[0] != "bod"
        assert stats["resets"] == resets, words
    assert result.stdout.decode().strip() == (
        "brown-out detection of the ATSAMD21G18A on until the next reset: the board stays in "
        "its boot monitor (starting the firmware would reset the setting)")
    result = cli("board", sim.path, "bod", "off")
    assert result.returncode == 0 and sim.stats()["resets"] == resets
    info = json.loads(cli("board", sim.path, "info", "--json").stdout)
    assert info["bod"] is False  # held, since the board stayed in its monitor
    resets += 1

    result = cli("board", sim.path, "boot", "flash")
    assert result.returncode == 1
    assert last_line(result.stderr) == ("sorvanta board: error: Boot from flash cannot be set on "
                                        "the ATSAMD21G18A")
    assert sim.stats()["resets"] == resets + 1  # nothing changed: the firmware starts again
    result = cli("board", sim.path, "security")
    assert result.returncode == 2 and "--yes" in last_line(result.stderr)
    assert sim.stats()["security"] is False
    result = cli("board", sim.path, "security", "--yes")
    assert result.returncode == 0 and sim.stats()["security"] is True


def test_read_then_verify_and_flash_verify_only(sim, tmp_path):
    backup = tmp_path / "backup.bin"
    result = cli("board", sim.path, "read", backup, "--size", 5000)
    assert result.returncode == 0, result.stderr
    assert backup.read_bytes() == dump(sim, tmp_path)[0x2000:0x2000 + 5000]

    assert cli("board", sim.path, "verify", backup).returncode == 0
    assert cli("flash", sim.path, backup, "--verify-only").returncode == 0
    changed = bytearray(backup.read_bytes())
    changed[4999] ^= 0xFF
    before = dump(sim, tmp_path)
    result = cli("board", sim.path, "verify", "-", stdin=bytes(changed))
    assert result.returncode == 1
    assert result.stdout.decode().strip() == "the board's flash differs from standard input"
    assert dump(sim, tmp_path) == before

    result = cli("board", sim.path, "erase")
    assert result.returncode == 0
    assert sim.stats()["resets"] == 4  # every command but erase started the firmware again
    assert set(dump(sim, tmp_path)[0x2000:]) == {0xFF}


def hex_file(path, address, data):
    ih = IntelHex()
    ih.puts(address, data)
    ih.write_hex_file(str(path))
    return path


def test_flash_places_a_hex_image_and_refuses_a_misplaced_one(sim, tmp_path):
    data = bytes(range(256)) * 3
    good = hex_file(tmp_path / "good.hex", 0x2000 + 0x100, data)
    result = cli("flash", sim.path, good)
    assert result.returncode == 0, result.stderr
    flash = dump(sim, tmp_path)
    assert flash[0x2000:0x2100] == b"\xff" * 0x100 and flash[0x2100:0x2100 + len(data)] == data
    assert sim.stats()["resets"] == 1

    over_boot_loader = hex_file(tmp_path / "bad.hex", 0x1F00, data)
    result = cli("flash", sim.path, over_boot_loader)
    assert result.returncode == 1
    assert last_line(result.stderr) == (
        "sorvanta flash: error: image data at 0x00001F00-0x000021FF lies outside the usable "
        "flash 0x00002000-0x0003FFFF")
    assert dump(sim, tmp_path) == flash


@pytest.mark.parametrize("words,phase,delay_ms", [
    (("board", "{port}", "read", "{file}"), "reading", 50),  # 62 transfers
    (("flash", "{port}", "{file}"), "writing", 1),           # about 17 commands a page
], ids=["board-read", "flash"])
def test_ctrl_c_exits_130_and_leaves_the_board_in_its_monitor(tmp_path, words, phase, delay_ms):
    image = tmp_path / "image.bin"
    image.write_bytes(firmware_image(SAMD21, 256 * 200))
    target = tmp_path / "backup.bin" if words[0] == "board" else image
    with BoardProcess("--chip", "ATSAMD21G18A", "--no-extensions",
                      "--reply-delay-ms", str(delay_ms)) as sim:
        process = start_cli(*(w.format(port=sim.path, file=target) for w in words))
        try:
            for line in process.stderr:
                if line.startswith(phase):
                    break
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=10)
        finally:
            process.kill()
            process.wait()
        assert process.returncode == 130, err
        assert "interrupted" in err.strip().splitlines()[-1]
        assert sim.stats()["resets"] == 0
        if words[0] == "board":
            assert not target.exists()
            assert list(tmp_path.iterdir()) == [image]  # no temporary file left either


def test_flash_refuses_what_is_no_firmware_for_the_chip_unless_forced(sim, tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_bytes(b"notes\n")
    before = dump(sim, tmp_path)
    result = cli("flash", sim.path, notes)
    assert result.returncode == 1
    assert last_line(result.stderr) == (
        "sorvanta flash: error: the image does not look like firmware for the ATSAMD21G18A: "
        "6 bytes are too few for a vector table (initial stack pointer and reset address) "
        "(--force writes it anyway)")
    assert dump(sim, tmp_path) == before
    assert sim.stats()["resets"] == 1  # nothing was erased: the firmware starts again
    result = cli("flash", sim.path, notes, "--force")
    assert result.returncode == 0, result.stderr
    assert dump(sim, tmp_path)[0x2000:0x2006] == b"notes\n"

    # A UF2 image is placed by its blocks; a HEX file cut short is refused.
    data = firmware_image(SAMD21, 300, seed=5)
    block = (struct.pack("<8I", 0x0A324655, 0x9E5D5157, 0x2000, 0x2000, 256, 0, 2, 0x68ED2B88)
             + data[:256] + bytes(220) + struct.pack("<I", 0x0AB16F30))
    tail = (struct.pack("<8I", 0x0A324655, 0x9E5D5157, 0x2000, 0x2100, 44, 1, 2, 0x68ED2B88)
            + data[256:] + bytes(432) + struct.pack("<I", 0x0AB16F30))
    uf2 = tmp_path / "firmware.uf2"
    uf2.write_bytes(block + tail)
    result = cli("flash", sim.path, uf2)
    assert result.returncode == 0, result.stderr
    assert b"(UF2 image)" in result.stdout and dump(sim, tmp_path)[0x2000:0x2000 + 300] == data
    cut = hex_file(tmp_path / "cut.hex", 0x2000, data).read_text().rstrip()
    (tmp_path / "cut.hex").write_text(cut[:cut.rindex(":")])
    result = cli("flash", sim.path, tmp_path / "cut.hex")
    assert last_line(result.stderr) == ("sorvanta flash: error: Intel HEX file has no end-of-file "
                                        "record: incomplete?")


@pytest.mark.parametrize("source,message", [
    ("/dev/zero", "firmware image /dev/zero is not a regular file"),
    ("-", "file operation exceeds flash size (standard input holds more than 1048576 bytes, "
          "the largest usable flash of any supported chip)"),
])
def test_flash_reads_no_more_than_the_largest_flash_and_only_regular_files(source, message):
    # Refused before any port is opened: /dev/null is no board.
    result = cli("flash", "/dev/null", source, stdin=bytes((1 << 20) + 4096))
    assert result.returncode == 1
    assert last_line(result.stderr) == "sorvanta flash: error: " + message


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_board_read_creates_its_file_with_the_umask(sim, tmp_path, umask):
    backup = tmp_path / "backup.bin"
    result = subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", "board", sim.path, "read",
                             str(backup), "--size", "64"], capture_output=True, timeout=120,
                            preexec_fn=lambda: os.umask(umask))
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE(backup.stat().st_mode) == 0o666 & ~umask


INTERRUPT_AT = """
import os, signal
replace = os.replace
def interrupted_replace(source, target):
    if "{when}" == "before":
        os.kill(os.getpid(), signal.SIGINT)
    replace(source, target)
    if "{when}" == "after":
        os.kill(os.getpid(), signal.SIGINT)
os.replace = interrupted_replace
"""


@pytest.mark.parametrize("when", ["before", "after"])
def test_board_read_interrupted_at_its_end_gives_a_whole_file_and_0_or_none_and_130(sim,
                                                                                  tmp_path, when):
    # Ctrl-C on either side of the moment the file is put in place.
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(INTERRUPT_AT.format(when=when))
    backup = tmp_path / "out" / "backup.bin"
    backup.parent.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(hook)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    result = subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", "board", sim.path, "read",
                             str(backup), "--size", "640"], capture_output=True, timeout=120,
                            env=env)
    if backup.exists():
        assert result.returncode == 0, result.stderr
        assert backup.read_bytes() == dump(sim, tmp_path)[0x2000:0x2000 + 640]
    else:
        assert result.returncode == 130, result.stderr
    assert [p.name for p in backup.parent.iterdir()] == ([backup.name] if backup.exists() else [])
