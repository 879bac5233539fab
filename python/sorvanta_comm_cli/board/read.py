"""`sorvanta board PORT read FILE [--size N]`: back up the usable flash."""

import os
import sys

from ..errors import UserError
from ..options import positive_int
from ..output import OutputFile
from .connection import progress_bar


def add_parser(commands, common):
    parser = commands.add_parser("read", parents=[common],
                                 help="read the usable flash into FILE")
    parser.add_argument("file", help="output file, or - for standard output")
    parser.add_argument("--size", type=positive_int, metavar="N",
                        help="bytes to read from the start of the usable flash (default: all)")
    parser.set_defaults(command_module=sys.modules[__name__])


def prepare(args):
    if args.file != "-":
        directory = os.path.dirname(os.path.abspath(args.file))
        if not os.path.isdir(directory):
            raise UserError("no such directory for %s" % args.file)
    # Its name is checked (a suffix of another format warns) before the board.
    return OutputFile(args.file, "flash contents", overwrite=True, command="board")


def run(args, board, output):
    progress = progress_bar(args, "reading")
    try:
        data = board.read(args.size, progress)
    finally:
        if progress is not None:
            progress.finish()
    if args.file == "-":
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        return 0
    # The file appears complete or not at all: an interrupted or failed read
    # leaves no partial backup behind, and once it is being put in place an
    # interruption comes too late.
    with output as out:
        with out.open("wb") as f:
            f.write(data)
        args.committed.hold()
    print("read %d bytes of %s into %s" % (len(data), board.info()["chip"], args.file))
    return 0
