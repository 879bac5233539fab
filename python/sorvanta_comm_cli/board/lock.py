"""`sorvanta board PORT lock [REGIONS]`: lock flash regions (all by default)."""

import argparse
import sys

from ..errors import UserError
from ..options import whole


def add_parser(commands, common, name="lock", verb="lock"):
    parser = commands.add_parser(name, parents=[common],
                                 help="%s lock regions (all when none are given)" % verb)
    parser.add_argument("regions", nargs="?", metavar="REGIONS",
                        help="comma-separated region numbers, e.g. 0,1,5")
    parser.set_defaults(command_module=sys.modules[__name__])
    return parser


def parse_regions(text):
    if text is None:
        return None
    region = whole(0)
    try:
        return [region(part) for part in text.split(",")]
    except argparse.ArgumentTypeError as e:
        raise UserError("REGIONS: %s (give comma-separated region numbers such as 0,1,5)" % e,
                        status=2) from None


def prepare(args):
    return parse_regions(args.regions)


def describe(regions):
    return "every lock region" if regions is None else "region%s %s" % (
        "" if len(regions) == 1 else "s", ",".join(map(str, regions)))


def run(args, board, regions):
    board.lock(regions)
    print("locked %s; locked now: %s"
          % (describe(regions), ",".join(map(str, board.info()["locked"])) or "none"))
    return 0
