"""`sorvanta board PORT erase`: erase the usable flash; the board stays in its monitor."""

import sys

STAYS = True  # nothing left to start


def add_parser(commands, common):
    parser = commands.add_parser("erase", parents=[common],
                                 help="erase the usable flash (the board stays in its monitor)")
    parser.set_defaults(command_module=sys.modules[__name__])


def run(args, board, prepared):
    board.erase()
    print("erased the usable flash of the %s; the board stays in its boot monitor"
          % board.info()["chip"])
    return 0
