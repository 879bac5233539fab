"""`sorvanta board PORT read FILE [--size N]`: back up the usable flash."""

import os
import secrets
import sys

from ..errors import UserError
from .connection import progress_bar


def add_parser(commands, common):
    parser = commands.add_parser("read", parents=[common],
                                 help="read the usable flash into FILE")
    parser.add_argument("file", help="output file, or - for standard output")
    parser.add_argument("--size", type=size_type, metavar="N",
                        help="bytes to read from the start of the usable flash (default: all)")
    parser.set_defaults(command_module=sys.modules[__name__])


def size_type(text):
    import argparse
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1, not %d" % value)
    return value


def prepare(args):
    if args.file != "-":
        directory = os.path.dirname(os.path.abspath(args.file))
        if not os.path.isdir(directory):
            raise UserError("no such directory for %s" % args.file)
    return None


def create_beside(path):
    """A new empty file in the directory of `path`, created with the mode a
    new file gets under the process's umask."""
    directory = os.path.dirname(os.path.abspath(path))
    while True:
        name = os.path.join(directory, ".sorvanta-read-%s" % secrets.token_hex(6))
        try:
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return name
        except FileExistsError:
            continue


def run(args, board, prepared):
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
    # leaves no partial backup behind, and once it is in place an
    # interruption comes too late.
    temporary = create_beside(args.file)
    try:
        with open(temporary, "wb") as out:
            out.write(data)
        args.committed.hold()
        os.replace(temporary, args.file)
    except BaseException:
        os.unlink(temporary)
        raise
    print("read %d bytes of %s into %s" % (len(data), board.info()["chip"], args.file))
    return 0
