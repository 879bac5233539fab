"""`sorvanta board PORT lock [REGIONS]`: lock flash regions (all by default)."""

import sys

from ..errors import UserError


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
    regions = []
    for part in text.split(","):
        try:
            regions.append(int(part.strip(), 0))
        except ValueError:
            raise UserError("REGIONS must be comma-separated numbers such as 0,1,5, not %r"
                            % text, status=2) from None
    if any(region < 0 for region in regions):
        raise UserError("a region number cannot be negative: %r" % text, status=2)
    return regions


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
