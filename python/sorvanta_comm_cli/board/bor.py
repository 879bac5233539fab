"""`sorvanta board PORT bor on|off`: reset on brown-out."""

import sys

from . import bod

WHAT = "brown-out reset"
KEY = "bor"


def add_parser(commands, common):
    bod.add_parser(commands, common, module=sys.modules[__name__])


def run(args, board, prepared):
    return bod.run(args, board, prepared, module=sys.modules[__name__])
