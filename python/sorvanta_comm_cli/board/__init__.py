"""`sorvanta board`: inspect, back up, verify and configure the board's
microcontroller in its boot monitor. One module per command."""

import argparse
import sys

from .connection import Committed, open_board
from . import bod, bor, boot, erase, info, lock, read, reset, security, unlock, verify

COMMANDS = (info, read, verify, erase, lock, unlock, security, bod, bor, boot, reset)

DESCRIPTION = """\
Work with the microcontroller of the board on PORT in its boot monitor. A
board running its application is first reset into the monitor (the
1200-baud touch, as for 'sorvanta flash'). Every command starts the
firmware again at its end unless --stay keeps the board in its monitor;
'erase' always leaves it there. Long work shows the progress bar of 'sorvanta
flash' on stderr; Ctrl-C stops it at the next page (exit status 130) with
the board in its monitor.

examples:
  sorvanta board /dev/ttyACM0 info --json
  sorvanta board /dev/ttyACM0 read backup.bin
  sorvanta board /dev/ttyACM0 verify firmware.hex
  sorvanta board /dev/ttyACM0 lock 0,1"""


def add_parser(subparsers):
    parser = subparsers.add_parser("board", help="inspect, back up and configure the board",
                                   description=DESCRIPTION,
                                   formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("port", help="serial device of the board, e.g. /dev/ttyACM0")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--stay", action="store_true",
                        help="keep the board in its boot monitor afterwards")
    common.add_argument("--no-progress", action="store_true", help="show no progress bar")
    # Named as its usage reads: "sorvanta board PORT read", not "... port read".
    commands = parser.add_subparsers(dest="board_command", metavar="COMMAND",
                                     prog="%s PORT" % parser.prog, parser_class=type(parser))
    commands.required = True
    for command in COMMANDS:
        command.add_parser(commands, common)
    parser.set_defaults(run=run)


def run(args):
    command = args.command_module
    prepare = getattr(command, "prepare", None)
    prepared = prepare(args) if prepare else None     # files are checked before the board
    args.committed = Committed()
    board = open_board(args.port)
    failure = interrupted = None
    try:
        return command.run(args, board, prepared) or 0
    except Exception as error:
        failure = error
        raise
    except BaseException:
        interrupted = True
        raise
    finally:
        # Ctrl-C leaves the board in its monitor; after a failure the firmware
        # starts again if it is intact (Board.close keeps an erased or
        # half-written board in its monitor).
        start = (not interrupted and board.is_open and not args.stay
                 and not getattr(command, "STAYS", False))
        if start and failure is None and not board.can_reset:
            print("note: the %s cannot be started from its boot monitor: power-cycle the board"
                  % board.info()["chip"], file=sys.stderr)
            start = False
        try:
            board.close(reset=start, failing=failure is not None)
        finally:
            args.committed.release()
