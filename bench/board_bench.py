"""Reading back the whole usable flash of a simulated SAMD21 with a slow monitor.

    .venv/bin/python bench/board_bench.py [--delay-ms 1] [--runs 3]

Board.read() of the 248 KB behind the boot loader, from a simulated board (a
separate process) whose monitor waits --delay-ms before every reply. Beside
it, in the same run:

- the round-trip floor: the monitor commands the read sent (counted by the
  board), each costing at least the reply delay;
- pyserial sending the same read commands itself and reading each reply in
  full: the floor of this link and this simulator;
- the commands a page-by-page read needs (one per page, and one more per page
  for the monitor client's split of power-of-two lengths), and its floor.

Opening the board (bootloader entry and handshake) is not timed.
"""

import argparse
import statistics
import time

import serial

from sorvanta_comm_board import Board
from sorvanta_comm_sim.board import BoardProcess

PAGE = 64
APP_START = 0x2000
USABLE = (4096 - 128) * PAGE


def board_read(delay_ms):
    with BoardProcess("--chip", "ATSAMD21G18A", "--reply-delay-ms", str(delay_ms)) as sim:
        with Board(sim.path, reset_on_close=False) as board:
            sim.command("clear-stats")
            start = time.monotonic()
            data = board.read()
            elapsed = time.monotonic() - start
            counts = sim.stats()["counts"]
    assert len(data) == USABLE
    return elapsed, counts


def pyserial_read(delay_ms, sizes):
    """The same "R" transfers sent by hand: no client, no controller."""
    with BoardProcess("--chip", "ATSAMD21G18A", "--reply-delay-ms", str(delay_ms)) as sim:
        with serial.Serial(sim.path, 921600, timeout=5) as port:
            port.write(b"N#")
            port.read(2)
            address, received = APP_START, 0
            start = time.monotonic()
            for size in sizes:
                port.write(b"R%08X,%08X#" % (address, size))
                received += len(port.read(size))
                address += size
            elapsed = time.monotonic() - start
    assert received == USABLE
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0

    runs = [board_read(args.delay_ms) for _ in range(args.runs)]
    seconds = statistics.median(r[0] for r in runs)
    counts = runs[0][1]
    commands = sum(counts.values())
    transfers = counts.get("R", 0)
    block = -(-USABLE // transfers)
    sizes = [min(block, USABLE - offset) for offset in range(0, USABLE, block)]
    by_hand = statistics.median(pyserial_read(args.delay_ms, sizes) for _ in range(args.runs))
    page_commands = 2 * (USABLE // PAGE)

    print("SAMD21, read back %d bytes (248 KB) behind the boot loader, %.1f ms reply delay, "
          "median of %d runs" % (USABLE, args.delay_ms, args.runs))
    print("%-44s %10s %10s" % ("", "seconds", "commands"))
    print("%-44s %10.3f %10d" % ("Board.read()", seconds, commands))
    print("%-44s %10.3f %10d" % ("round-trip floor (commands x reply delay)", commands * delay,
                                 commands))
    print("%-44s %10.3f %10d" % ("pyserial, the same %d transfers by hand" % transfers, by_hand,
                                 transfers))
    print("%-44s %10.3f %10d" % ("page by page: its floor", page_commands * delay,
                                 page_commands))
    floor = " %.1fx its round-trip floor," % (seconds / (commands * delay)) if delay else ""
    print("Board.read(): %.2f MB/s,%s %.2fx pyserial by hand; commands by letter: %s"
          % (USABLE / seconds / 1e6, floor, seconds / by_hand, counts))


if __name__ == "__main__":
    main()
