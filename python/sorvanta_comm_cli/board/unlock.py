"""`sorvanta board PORT unlock [REGIONS]`: unlock flash regions (all by default)."""

import sys

from . import lock


def add_parser(commands, common):
    parser = lock.add_parser(commands, common, name="unlock", verb="unlock")
    parser.set_defaults(command_module=sys.modules[__name__])


prepare = lock.prepare


def run(args, board, regions):
    board.unlock(regions)
    print("unlocked %s; locked now: %s"
          % (lock.describe(regions), ",".join(map(str, board.info()["locked"])) or "none"))
    return 0
