"""The option types and options that the commands share: whole numbers and
other numbers with one form of message each ("not a whole number: 'x'",
"must be 1 to 4, not 7"), -d/--duration, and the choice between raw and
calibrated values."""

import argparse
import math

from .errors import UserError

# The longest wait, in ms, that the module takes.
MAX_TIMEOUT_MS = 2 ** 63 - 1


def _bounds(low, high):
    """"1 to 4", "1 or more", "65535 or less", or None without bounds."""
    if low is not None and high is not None:
        return "%s to %s" % (low, high)
    if low is not None:
        return "%s or more" % low
    if high is not None:
        return "%s or less" % high
    return None


def whole(low=None, high=None):
    """An option type for whole numbers from `low` to `high` (None: no bound).

    A number is decimal, or hexadecimal, octal or binary with 0x, 0o or 0b;
    leading zeros keep it decimal ("010" is 10). A bad one raises
    argparse.ArgumentTypeError, which argparse turns into a usage error.
    """
    def convert(text):
        try:
            value = int(text, 0)
        except ValueError:
            try:
                value = int(text, 10)
            except ValueError:
                raise argparse.ArgumentTypeError("not a whole number: %r" % text) from None
        if (low is not None and value < low) or (high is not None and value > high):
            raise argparse.ArgumentTypeError("must be %s, not %d" % (_bounds(low, high), value))
        return value
    return convert


def number(low=None, above=None):
    """An option type for finite numbers of at least `low`, or greater than `above`."""
    def convert(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError("not a number: %r" % text) from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError("must be a finite number, not %s" % text)
        if above is not None and not value > above:
            raise argparse.ArgumentTypeError("must be greater than %g, not %s" % (above, text))
        if low is not None and not value >= low:
            raise argparse.ArgumentTypeError("must be %s, not %s" % (_bounds(low, None), text))
        return value
    return convert


positive_int = whole(1)
positive_float = number(above=0)
non_negative_float = number(low=0)
finite_float = number()


def word(text, convert, name):
    """`text` converted by an option type, for a word that a command takes
    apart itself (registers' ADDRESS, board lock's REGIONS): a bad one is a
    usage error naming it."""
    try:
        return convert(text)
    except argparse.ArgumentTypeError as e:
        raise UserError("%s: %s" % (name, e), status=2) from None


def add_duration_argument(parser, verb="stop"):
    parser.add_argument("-d", "--duration", type=positive_float, metavar="SECONDS",
                        help="%s after this many seconds" % verb)


# -- raw or calibrated values ----------------------------------------------------------

RAW_HELP = ("raw values only, no calibrated ones (default: calibrated values where there "
            "is a calibration)")
CALIBRATED_HELP = "calibrated values; refused where there is no calibration"
NO_CALIBRATION = ("calibrated values need a parameter file (a bare protocol number has no "
                  "calibration): use --params FILE, or --raw")


def add_value_arguments(parser, calibrated=True):
    """--raw, and with `calibrated` --calibrated beside it; `want_calibrated`
    reads them. A live command's calibration is its parameter file, an
    export's the calibrated values of the recording."""
    if not calibrated:
        parser.add_argument("--raw", dest="calibrated", action="store_false", default=None,
                            help=RAW_HELP)
        return
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--raw", dest="calibrated", action="store_false", default=None,
                      help=RAW_HELP)
    mode.add_argument("--calibrated", dest="calibrated", action="store_true",
                      help=CALIBRATED_HELP)


def want_calibrated(args, available, missing=NO_CALIBRATION):
    """Whether the command gives calibrated values: where a calibration is
    `available`, unless --raw; --calibrated without one is refused (`missing`)."""
    if args.calibrated is None:
        return available
    if args.calibrated and not available:
        raise UserError(missing)
    return args.calibrated
