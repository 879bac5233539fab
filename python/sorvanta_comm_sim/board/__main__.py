"""A simulated board in its boot monitor, on a pseudo-terminal.

    python -m sorvanta_comm_sim.board --chip SAMD21J18A --link usb

prints the pseudo-terminal's path as its first line, then serves the monitor
protocol until stdin ends. Control commands, one per line on stdin, each
answered with "ok" (plus a value) or "error: ...":

    dump [FILE]            write the whole flash array to FILE (or --dump)
    load FILE [OFFSET]     put FILE's bytes into the flash array
    peek ADDR / poke ADDR VALUE    read or write a target word
    silent on|off          stop or resume answering
    delay MS               wait MS before every reply
    stuck on|off           the flash controller never gets ready
    lock [PLANE] BITS      preset lock bits (1 = locked)
    stats / clear-stats    counters as JSON (commands, per letter, bytes, state)
    log                    the last commands as JSON
    drop                   the board vanishes (the pseudo-terminal closes)
    quit
"""

import argparse
import sys

from .board import Board
from .chips import find_chip
from .monitor import PLAIN_VERSION
from .target import Target

try:
    from . import app_mode
except ImportError:
    app_mode = None


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m sorvanta_comm_sim.board")
    parser.add_argument("--chip", default="ATSAMD21G18A")
    parser.add_argument("--chip-id", type=lambda text: int(text, 0),
                        help="report this chip ID instead of the chip's own")
    parser.add_argument("--link", choices=("usb", "uart"), default="usb")
    parser.add_argument("--no-extensions", action="store_true",
                        help="a monitor without the X, Y and Z commands")
    parser.add_argument("--version-text", help="the monitor's version text")
    parser.add_argument("--reply-delay-ms", type=float, default=0.0)
    parser.add_argument("--silent", action="store_true", help="never answer")
    parser.add_argument("--drop-after", type=int, help="vanish after this many commands")
    parser.add_argument("--busy-polls", type=int, default=1,
                        help="status reads a flash command stays busy for")
    parser.add_argument("--stuck", action="store_true", help="flash controller never ready")
    parser.add_argument("--broken-security", action="store_true",
                        help="the set-security command has no effect")
    parser.add_argument("--flash-fill", type=lambda text: int(text, 0), default=0xFF)
    parser.add_argument("--flash-image", help="initial contents of the flash array")
    parser.add_argument("--usb-quirk", action="store_true",
                        help="reads of a power-of-two length above 32 bytes never complete")
    parser.add_argument("--xmodem-faults", type=int, default=0,
                        help="corrupt the first N blocks of every transfer once (-1: always)")
    parser.add_argument("--on-reset", choices=("stay", "exit"), default="stay")
    parser.add_argument("--dump", help="write the flash array here on exit")
    if app_mode is not None:
        app_mode.add_arguments(parser)
    args = parser.parse_args(argv)

    chip = find_chip(args.chip)
    target = Target(chip, chip_id=args.chip_id, busy_polls=args.busy_polls,
                    flash_fill=args.flash_fill)
    if args.flash_image:
        with open(args.flash_image, "rb") as source:
            target.load_flash(source.read())
    if args.broken_security and hasattr(target.controller, "security_works"):
        target.controller.security_works = False
    if args.stuck:
        for busy in Board._busy_states(target.controller):
            busy.stuck = True
    version = args.version_text
    if version is None and args.no_extensions:
        version = PLAIN_VERSION
    board = Board(target, usb=args.link == "usb", version=version,
                  reply_delay=args.reply_delay_ms / 1000.0, usb_quirk=args.usb_quirk,
                  xmodem_faults=args.xmodem_faults, silent=args.silent,
                  drop_after=args.drop_after, on_reset=args.on_reset, dump=args.dump)
    if app_mode is not None:
        app_mode.install(board, args)
    sys.stdout.write(board.path + "\n")
    sys.stdout.flush()
    board.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
