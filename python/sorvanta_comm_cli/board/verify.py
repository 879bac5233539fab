"""`sorvanta board PORT verify FILE`: compare the flash with an image, without writing."""

import sys

from ..extras import load_package
from ..flash import read_image
from .connection import progress_bar

MISMATCH = 1


def add_parser(commands, common):
    parser = commands.add_parser("verify", parents=[common],
                                 help="compare the flash with an image (exit 0: same, 1: differs)")
    parser.add_argument("file", help="raw, Intel HEX or ELF image, or - for standard input")
    parser.set_defaults(command_module=sys.modules[__name__])


def prepare(args):
    images = load_package("sorvanta_comm_board.images")
    data, source = read_image(args.file)
    images.require_reader(data)
    images.parts_of(data)
    return data, source


def run(args, board, prepared):
    data, source = prepared
    progress = progress_bar(args, "verifying")
    try:
        same = board.verify(data, progress)
    finally:
        if progress is not None:
            progress.finish()
    print("the board's flash %s %s" % ("matches" if same else "differs from", source))
    return 0 if same else MISMATCH
