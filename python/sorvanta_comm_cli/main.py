"""Entry point of the `sorvanta` program: parses the command line, runs one
command and turns every failure the user can act on into one line on stderr."""

import argparse
import importlib
import os
import re
import sys

from .errors import UserError, one_line, with_open_reason
from .sensor import load_module

PROGRAM = "sorvanta"

# One module per command, in the order the help lists them; each has
# add_parser(subparsers), which sets `run` for its arguments.
COMMANDS = (
    "stream",
    "view",
    "record",
    "export",
    "replay",
    "publish",
    "ros",
    "registers",
    "flash",
    "board",
    "simulate",
    "ports",
)
DESCRIPTION = """\
Work with a Sorvanta tactile sensor skin: stream, view, record, replay or
publish its samples, read and write its registers, flash its firmware,
simulate a sensor and a board without hardware, or list the serial ports. Run '%s COMMAND --help' for
the options of a command.""" % PROGRAM

# Usage errors exit with 2 (as argparse does); failures of a command with 1;
# an interrupted command with 130, as a shell reports SIGINT. Commands that
# run until the user stops them (stream, view, simulate) treat Ctrl-C as their
# normal end and exit with 0.
USAGE_ERROR = 2
FAILURE = 1
INTERRUPTED = 130


class Parser(argparse.ArgumentParser):
    """Reports a usage error as a single line that points at --help."""

    def error(self, message):
        self.exit(USAGE_ERROR,
                  "%s: error: %s (see '%s --help')\n" % (self.prog, message, self.prog))


class ShowVersion(argparse.Action):
    """--version: the program's version and the library's, read from the module."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS,
                 help=None):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        try:
            module = load_module()
        except UserError as e:
            parser.exit(FAILURE, "%s: error: %s\n" % (parser.prog, e))
        print("%s %s (library %s)" % (PROGRAM, module.__version__, module.SorvantaComms.version))
        parser.exit(0)


def build_parser():
    parser = Parser(prog=PROGRAM, description=DESCRIPTION,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action=ShowVersion,
                        help="print the versions of the program and its library, then exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True
    for name in COMMANDS:
        importlib.import_module("." + name, __package__).add_parser(commands)
    for sub in commands.choices.values():
        sub.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.commands = commands.choices
    return parser


# What means bad input or a failed device: the extension module's failures
# (RuntimeError; ValueError for a setting or name it refuses) and what the
# operating system raises for files and devices. Anything else is a fault of
# the program and keeps its traceback.
COMMAND_FAILURES = (UserError, RuntimeError, OSError, ValueError)

NEGATIVE_NUMBER = re.compile(r"-\d")


def main(argv=None):
    parser = build_parser()
    args, extra = parser.parse_known_args(argv)
    if extra:
        # argparse takes positionals only in one run; a command whose words may
        # be split by options (registers) collects the rest here.
        # A negative number is such a word too (refused by the command).
        options = [w for w in extra if w.startswith("-") and not NEGATIVE_NUMBER.match(w)]
        if hasattr(args, "words") and not options:
            args.words.extend(extra)
        else:
            parser.commands[args.command].error("unrecognized arguments: %s" % " ".join(extra))
    prog = "%s %s" % (PROGRAM, args.command)
    try:
        return args.run(args)
    except COMMAND_FAILURES as e:
        if isinstance(e, BrokenPipeError):
            return quiet_broken_pipe()
        print("%s: error: %s" % (prog, with_open_reason(one_line(e))), file=sys.stderr)
        return e.status if isinstance(e, UserError) else FAILURE
    except KeyboardInterrupt:
        print("%s: interrupted" % prog, file=sys.stderr)
        return INTERRUPTED


def quiet_broken_pipe():
    # The reader of our output went away (e.g. `sorvanta stream ... | head`):
    # not an error. Point stdout at /dev/null so the final flush stays quiet.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return 0


if __name__ == "__main__":
    sys.exit(main())
