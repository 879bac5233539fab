"""Flashing a full image into a simulated SAMD21 with a slow monitor.

    .venv/bin/python bench/flash_bench.py [--delay-ms 1] [--kib 248]

Flashes a --kib KB image (248 KB fills the SAMD21's flash behind its boot
loader) through FlashTool.flash_firmware_memory into a simulated board
(a separate process) whose monitor waits --delay-ms before every reply,
once with the monitor's extensions (chip erase, buffer write, checksum)
and once without. For each run it prints the total time, the monitor
commands and the round trips among them (commands the monitor answers),
the bytes on the link both ways, and the share of the time that is the
mandated waits: 2 x 1 s of bootloader entry, the handshake's 0.5 s settle
and 0.1 s discard read, and the 0.1 s after the reset request.
"""

import argparse
import random
import time

from sorvanta_comm_py import FlashTool
from sorvanta_comm_sim.board import BoardProcess

ENTRY_WAITS_S = 2 * 1.0       # two open/close cycles at 1200 baud, one second each
HANDSHAKE_WAITS_S = 0.5 + 0.1  # settle, then the read that discards stale output
RESET_WAIT_S = 0.1             # after the reset request
MANDATED_WAITS_S = ENTRY_WAITS_S + HANDSHAKE_WAITS_S + RESET_WAIT_S
ANSWERED = set("NVwoRXYZ")


def run(extensions, delay_ms, image):
    args = ["--chip", "ATSAMD21G18A", "--reply-delay-ms", str(delay_ms)]
    if not extensions:
        args.append("--no-extensions")
    with BoardProcess(*args) as board:
        progress = []
        start = time.monotonic()
        FlashTool().flash_firmware_memory(board.path, image, lambda d, t: progress.append(d))
        elapsed = time.monotonic() - start
        stats = board.stats()
    assert stats["resets"] == 1, stats
    counts = stats["counts"]
    return {
        "seconds": elapsed,
        "commands": stats["commands"],
        "round_trips": sum(n for letter, n in counts.items() if letter in ANSWERED),
        "to_board": stats["bytes_in"],
        "from_board": stats["bytes_out"],
        "counts": counts,
        "progress_calls": len(progress),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=float, default=1.0)
    parser.add_argument("--kib", type=int, default=248)
    args = parser.parse_args()
    image = random.Random(1).randbytes(args.kib * 1024)
    print("SAMD21, %d KB image, %.1f ms reply delay" % (args.kib, args.delay_ms))
    for extensions in (True, False):
        r = run(extensions, args.delay_ms, image)
        label = "with extensions   " if extensions else "without extensions"
        print("%s: %7.2f s total, %6d commands, %6d round trips, %8d bytes to board, "
              "%7d bytes from board" % (label, r["seconds"], r["commands"], r["round_trips"],
                                        r["to_board"], r["from_board"]))
        print("    mandated waits %.1f s = %4.1f %% of the time (entry %.1f s, handshake %.1f s, "
              "reset %.1f s)" % (MANDATED_WAITS_S, 100.0 * MANDATED_WAITS_S / r["seconds"],
                                 ENTRY_WAITS_S, HANDSHAKE_WAITS_S, RESET_WAIT_S))
        print("    commands by letter: %s; %d progress calls"
              % (" ".join("%s=%d" % kv for kv in sorted(r["counts"].items())),
                 r["progress_calls"]))


if __name__ == "__main__":
    main()
