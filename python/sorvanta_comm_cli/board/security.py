"""`sorvanta board PORT security --yes`: set the security bit (irreversible on most chips)."""

import sys

from ..errors import UserError


def add_parser(commands, common):
    parser = commands.add_parser("security", parents=[common],
                                 help="set the security bit (cannot be undone on most chips)")
    parser.add_argument("--yes", action="store_true",
                        help="confirm: the security bit cannot be cleared again on most chips")
    parser.set_defaults(command_module=sys.modules[__name__])


def prepare(args):
    if not args.yes:
        raise UserError("setting the security bit cannot be undone on most chips: confirm with "
                        "--yes", status=2)


def run(args, board, prepared):
    board.set_security(confirm=True)
    print("security bit of the %s set" % board.info()["chip"])
    return 0
