"""`sorvanta board` and the board-tool side of `sorvanta flash`, end to end:
real processes against the simulated board."""

import json
import signal
import subprocess
import sys

import pytest
from intelhex import IntelHex

from sorvanta_comm_sim.board import BoardProcess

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
    ]
    resets = 1
    for words, check in steps:
        result = cli("board", sim.path, *words)
        assert result.returncode == 0, result.stderr
        assert len(result.stdout.decode().strip().splitlines()) == 1
        stats = sim.stats()
        assert check(stats), (words, stats)
        resets += "--stay" not in words
        assert stats["resets"] == resets, words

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
    image.write_bytes(bytes(range(256)) * 200)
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
