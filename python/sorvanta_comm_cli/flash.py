"""`sorvanta flash`: write a firmware image into the sensor's microcontroller."""

import sys
import time

from .errors import UserError
from .extras import load_package
from .progress import FlashProgress, format_duration

DESCRIPTION = """\
Flash a firmware image into the board on PORT: a raw binary (placed at the
start of the usable flash), or an Intel HEX, ELF or UF2 file (placed by their
addresses, which must lie inside the usable flash; HEX and ELF need the
[board] extra). A raw image must start with a vector table the chip can start
(Cortex-M: its initial stack pointer and reset address; ARM7/ARM9: its
exception vectors), checked once the chip is known and before anything is
erased; --force writes it anyway. With --verify-only the board's flash is
compared with the image and nothing is written (exit status 0: same, 1:
differs). A board running its application is first reset into its boot
monitor (the 1200-baud touch; it must come back under the same port name); a
board already in its boot monitor is flashed as it is. The flash is erased,
written and verified page by page, and the chip is then started in the new
firmware. Progress goes to stderr, the result to stdout. If flashing fails half
way the board stays in its boot monitor: run the same command again."""

KIND_NAMES = {"hex": "Intel HEX", "elf": "ELF", "uf2": "UF2"}


def add_parser(subparsers):
    parser = subparsers.add_parser("flash", help="flash a firmware image", description=DESCRIPTION)
    parser.add_argument("port", help="serial device of the board, e.g. /dev/ttyACM0")
    parser.add_argument("firmware", help="raw, Intel HEX, ELF or UF2 image file, or - to read "
                        "it from stdin")
    parser.add_argument("--verify-only", action="store_true",
                        help="compare the flash with the image; write nothing")
    parser.add_argument("--force", action="store_true",
                        help="write a raw image even if it does not start like firmware for "
                        "the chip")
    parser.add_argument("--no-progress", action="store_true", help="show no progress bar")
    parser.set_defaults(run=run)


def read_image(name):
    """The image's bytes and a name for it; at most one byte more than the
    largest usable flash of any chip is read, so a device or a huge file is
    refused without filling the memory."""
    images = load_package("sorvanta_comm_board.images")
    if name == "-":
        data = images.read_limited(sys.stdin.buffer, "standard input")
        if not data:
            raise UserError("no firmware image on standard input")
        return data, "standard input"
    try:
        with images.open_regular(name) as f:
            data = images.read_limited(f, name)
    except images.ImageError as e:
        raise UserError(str(e)) from None
    except OSError as e:
        raise UserError("cannot read firmware file %s: %s" % (name, e.strerror or e)) from None
    if not data:
        # Flashing nothing would erase the application and leave the board
        # in its boot monitor: almost certainly the wrong file.
        raise UserError("firmware file %s is empty" % name)
    return data, name


def run(args):
    """Everything goes through the board tool, which knows the chip (its
    usable flash, its core) before it erases."""
    data, source = read_image(args.firmware)
    images = load_package("sorvanta_comm_board.images")
    kind = images.kind_of(data)
    images.require_reader(data)
    images.parts_of(data)  # a HEX, ELF or UF2 file that cannot be read leaves the board alone
    from .board.connection import open_board
    phases = ("verifying",) if args.verify_only else ("writing", "verifying")
    progress = None if args.no_progress else FlashProgress(sys.stderr, phases=phases)
    what = " (%s image)" % KIND_NAMES[kind] if kind in KIND_NAMES else ""
    print("%s %d bytes from %s%s on the board on %s (resetting it into its boot monitor first)"
          % ("verifying" if args.verify_only else "flashing", len(data), source, what,
             args.port), file=sys.stderr)
    started = time.monotonic()
    board = open_board(args.port)
    interrupted = failed = False
    try:
        chip, starts = board.info()["chip"], board.can_reset
        if args.verify_only:
            same = board.verify(data, progress)
        else:
            board.write(data, progress, force=args.force)
    except KeyboardInterrupt:
        interrupted = True
        raise UserError("interrupted: the board stays in its boot monitor until it is flashed "
                        "again", status=130) from None
    except images.NotFirmwareError as e:
        failed = True
        raise UserError(e.describe("--force")) from None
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
    pages = " (%d pages)" % progress.total if progress is not None and progress.total else ""
    outcome = ("the board runs the new firmware" if starts else
               "power-cycle the board to start it (the %s cannot be started from its boot "
               "monitor)" % chip)
    print("flashed %d bytes%s from %s%s to %s in %s; %s"
          % (len(data), pages, source, what, args.port, took, outcome))
    return 0
