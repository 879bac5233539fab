"""Entry point of the `sorvanta` program: parses the command line, runs one
command and turns every failure the user can act on into one line on stderr."""

import argparse
import os
import sys

from . import board, flash, registers, simulate, stream, view
from .errors import UserError, one_line

PROGRAM = "sorvanta"
DESCRIPTION = """\
Work with a Sorvanta tactile sensor skin: stream or view its samples, read and
write its registers, flash its firmware, or simulate a sensor and a board
without hardware. Run '%s COMMAND --help' for the options of a command.""" % PROGRAM

# Usage errors exit with 2 (as argparse does); failures of a command with 1;
# an interrupted command with 130, as a shell reports SIGINT.
USAGE_ERROR = 2
FAILURE = 1
INTERRUPTED = 130


class Parser(argparse.ArgumentParser):
    """Reports a usage error as a single line that points at --help."""

    def error(self, message):
        self.exit(USAGE_ERROR,
                  "%s: error: %s (see '%s --help')\n" % (self.prog, message, self.prog))


def build_parser():
    parser = Parser(prog=PROGRAM, description=DESCRIPTION,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True
    for command in (stream, view, flash, board, registers, simulate):
        command.add_parser(commands)
    for sub in commands.choices.values():
        sub.formatter_class = argparse.RawDescriptionHelpFormatter
    return parser


# What the extension module raises for a failing call (its translation of the
# native errors), and what the operating system raises for files and devices.
COMMAND_FAILURES = (UserError, RuntimeError, OSError, ValueError, OverflowError, IndexError,
                    MemoryError)


def main(argv=None):
    parser = build_parser()
    args, extra = parser.parse_known_args(argv)
    if extra:
        # argparse takes positionals only in one run; a command whose words may
        # be split by options (registers) collects the rest here.
        if hasattr(args, "words") and not any(word.startswith("-") for word in extra):
            args.words.extend(extra)
        else:
            parser.error("unrecognized arguments: %s" % " ".join(extra))
    prog = "%s %s" % (PROGRAM, args.command)
    try:
        return args.run(args)
    except COMMAND_FAILURES as e:
        if isinstance(e, BrokenPipeError):
            return quiet_broken_pipe()
        print("%s: error: %s" % (prog, one_line(e)), file=sys.stderr)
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
