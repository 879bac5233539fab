"""`sorvanta flash`: write a firmware image into the sensor's microcontroller."""

import os
import sys
import time

from .errors import UserError
from .progress import FlashProgress, format_duration
from .sensor import load_module

DESCRIPTION = """\
Flash a firmware image into the board on PORT: a raw binary (placed at the
start of the usable flash), an Intel HEX or an ELF file (placed by their
addresses, which must lie inside the usable flash; these need the [board]
extra). With --verify-only the board's flash is compared with the image and
nothing is written (exit status 0: same, 1: differs). A board running its
application is first reset into its boot monitor (the 1200-baud touch; it must
come back under the same port name); a board already in its boot monitor is
flashed as it is. The flash is erased, written and verified page by page, and
the chip is then started in the new firmware. Progress goes to stderr, the
result to stdout. If flashing fails half way the board stays in its boot
monitor: run the same command again."""


def add_parser(subparsers):
    parser = subparsers.add_parser("flash", help="flash a firmware image", description=DESCRIPTION)
    parser.add_argument("port", help="serial device of the board, e.g. /dev/ttyACM0")
    parser.add_argument("firmware", help="raw, Intel HEX or ELF image file, or - to read it "
                        "from stdin")
    parser.add_argument("--verify-only", action="store_true",
                        help="compare the flash with the image; write nothing")
    parser.add_argument("--no-progress", action="store_true", help="show no progress bar")
    parser.set_defaults(run=run)


def read_image(name):
    if name == "-":
        data = sys.stdin.buffer.read()
        if not data:
            raise UserError("no firmware image on standard input")
        return data, "standard input"
    try:
        with open(name, "rb") as f:
            data = f.read()
    except OSError as e:
        raise UserError("cannot read firmware file %s: %s" % (name, e.strerror or e)) from None
    if not data:
        # Flashing nothing would erase the application and leave the board
        # in its boot monitor: almost certainly the wrong file.
        raise UserError("firmware file %s is empty" % name)
    return data, name


def image_kind(data):
    try:
        from sorvanta_comm_board.images import kind_of
    except ImportError:
        return "raw"
    return kind_of(data)


def run(args):
    data, source = read_image(args.firmware)
    kind = image_kind(data)
    if args.verify_only or kind != "raw":
        return run_on_board(args, data, source, kind)
    module = load_module()
    tool_class = getattr(module, "FlashTool", None)
    if tool_class is None:
        raise UserError("this build of sorvanta_comm_py has no flash tool")
    tool = tool_class()
    progress = None if args.no_progress else FlashProgress(sys.stderr)
    print("flashing %d bytes from %s into the board on %s (resetting it into its boot monitor "
          "first)" % (len(data), source, args.port), file=sys.stderr)
    started = time.monotonic()
    try:
        if args.firmware == "-":
            tool.flash_firmware_memory(args.port, data, progress)
        else:
            tool.flash_firmware(args.port, os.path.abspath(args.firmware), progress)
    except KeyboardInterrupt:
        raise UserError("interrupted: the board stays in its boot monitor until it is flashed "
                        "again", status=130) from None
    finally:
        if progress is not None:
            progress.finish()
    pages = " (%d pages)" % progress.total if progress is not None and progress.total else ""
    print("flashed %d bytes%s from %s to %s in %s; the board runs the new firmware"
          % (len(data), pages, source, args.port, format_duration(time.monotonic() - started)))
    return 0


def run_on_board(args, data, source, kind):
    """Verifying, and placing HEX and ELF images by their addresses, go through
    the board tool, which knows the chip's usable flash before it erases."""
    from .board.connection import open_board
    phases = ("verifying",) if args.verify_only else ("writing", "verifying")
    progress = None if args.no_progress else FlashProgress(sys.stderr, phases=phases)
    what = "" if kind == "raw" else " (%s image)" % ("Intel HEX" if kind == "hex" else "ELF")
    print("%s %s%s on the board on %s (resetting it into its boot monitor first)"
          % ("verifying" if args.verify_only else "flashing", source, what, args.port),
          file=sys.stderr)
    from sorvanta_comm_board import require_reader
    require_reader(data)
    started = time.monotonic()
    board = open_board(args.port)
    interrupted = failed = False
    try:
        if args.verify_only:
            same = board.verify(data, progress)
        else:
            board.write(data, progress)
    except KeyboardInterrupt:
        interrupted = True
        raise UserError("interrupted: the board stays in its boot monitor until it is flashed "
                        "again", status=130) from None
    except Exception:
        failed = True
        raise
    finally:
        if progress is not None:
            progress.finish()
        # A refused image leaves the firmware intact, so it starts again; an
        # erased or half-written board stays in its monitor.
        board.close(reset=not interrupted, failing=failed)
    took = format_duration(time.monotonic() - started)
    if args.verify_only:
        print("the board's flash %s %s (%s)" % ("matches" if same else "differs from", source,
                                                 took))
        return 0 if same else 1
    print("flashed %s%s to %s in %s; the board runs the new firmware" % (source, what, args.port,
                                                                          took))
    return 0
