"""`sorvanta board PORT reset`: start the firmware now."""

import sys

from ..errors import UserError


def add_parser(commands, common):
    parser = commands.add_parser("reset", parents=[common], help="start the firmware now")
    parser.set_defaults(command_module=sys.modules[__name__])


def run(args, board, prepared):
    if args.stay:
        raise UserError("reset --stay: nothing to do", status=2)
    chip = board.info()["chip"]
    board.reset()
    print("started the firmware of the %s" % chip)
    return 0
