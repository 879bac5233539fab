"""`sorvanta simulate`: a simulated sensor (and board) on pseudo-terminals."""

import importlib.util
import signal
import sys

from sorvanta_comm_sim.patterns import PATTERNS

from .errors import UserError
from .options import add_duration_argument, non_negative_float, whole
from .sensor import MAX_CHANNELS, channel_count, check_simulated_protocol, protocol_number

DESCRIPTION = """\
Start the bundled sensor simulator on a pseudo-terminal and print its port, so
that an application can be developed without hardware: connect to the port
printed after "sensor:" with any protocol's session. With --board a simulated
board waiting in its boot monitor is started as well, for trying 'sorvanta
flash' on the port printed after "board:". Runs until Ctrl-C (or --duration)."""

STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def add_parser(subparsers):
    parser = subparsers.add_parser("simulate", help="simulate a sensor (and a board) without "
                                                    "hardware", description=DESCRIPTION)
    parser.add_argument("--protocol", type=protocol_number, default=1, metavar="N",
                        help="wire protocol 0-4 the sensor speaks (default: %(default)s)")
    parser.add_argument("--channels", type=channel_count, default=16, metavar="N",
                        help="raw values per frame, 1 to %d (default: %%(default)s)" % MAX_CHANNELS)
    parser.add_argument("--rate", type=non_negative_float, default=100.0, metavar="HZ",
                        help="frames per second (default: %(default)s; 0: as fast as read)")
    parser.add_argument("--pattern", choices=PATTERNS,
                        default="sine", help="what the sensor sends (default: %(default)s)")
    parser.add_argument("--level", type=whole(0, 0xFFFF), default=1000,
                        help="base raw value, 0 to 65535 (default: %(default)s)")
    parser.add_argument("--board", action="store_true",
                        help="also simulate a board in its boot monitor, to flash")
    parser.add_argument("--no-sensor", dest="sensor", action="store_false",
                        help="simulate no sensor (with --board)")
    parser.add_argument("--chip", default="ATSAMD21G18A",
                        help="the simulated board's chip (default: %(default)s)")
    parser.add_argument("--board-app", action="store_true",
                        help="the board runs its application instead, which 'sorvanta flash' "
                             "resets into the boot monitor with the 1200-baud touch")
    add_duration_argument(parser)
    parser.set_defaults(run=run)


def start_sensor(args):
    from sorvanta_comm_sim.sensor import SimulatedSensor

    sensor = SimulatedSensor(args.protocol, args.channels, args.rate, args.pattern, args.level)
    sensor.start()
    return sensor


def board_starter(args):
    """A function that starts the board; checked before anything runs."""
    try:
        from sorvanta_comm_sim.board import BoardProcess
        from sorvanta_comm_sim.board.chips import find_chip
    except ImportError as e:
        raise UserError("this installation has no simulated board (%s)" % e) from None
    try:
        find_chip(args.chip)
    except KeyError:
        raise UserError("the simulated board knows no chip %s" % args.chip) from None

    options = ["--chip", args.chip]
    if args.board_app:
        if importlib.util.find_spec("sorvanta_comm_sim.board.app_mode") is None:
            raise UserError("this installation's simulated board has no application mode")
        options.append("--app")

    def start():
        try:
            return BoardProcess(*options)
        except RuntimeError:
            raise UserError("the simulated board did not start") from None
    return start


def run(args):
    if not args.sensor and not args.board:
        raise UserError("nothing to simulate: --no-sensor needs --board", status=2)
    if args.board_app and not args.board:
        raise UserError("--board-app needs --board", status=2)
    if args.sensor:
        check_simulated_protocol(args.protocol)
    start_board = board_starter(args) if args.board else None
    # The simulators' threads inherit this mask, so the stop signals reach
    # only the wait below and the devices are closed in order.
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    running = []
    try:
        if args.sensor:
            sensor = start_sensor(args)
            running.append(sensor.vanish)
            print("sensor: %s" % sensor.path, flush=True)
            print("simulated sensor: protocol %d, %d channels at %g Hz, pattern %s; try "
                  "'sorvanta stream %s -p %d'" % (args.protocol, args.channels, args.rate,
                                                 args.pattern, sensor.path, args.protocol),
                  file=sys.stderr)
        if args.board:
            board = start_board()
            running.append(board.close)
            print("board: %s" % board.path, flush=True)
            print("simulated %s board %s; try 'sorvanta flash %s FIRMWARE'"
                  % (args.chip, "running its application" if args.board_app
                     else "in its boot monitor", board.path), file=sys.stderr)
        print("press Ctrl-C to stop", file=sys.stderr, flush=True)
        if args.duration:
            signal.sigtimedwait(STOP_SIGNALS, args.duration)
        else:
            signal.sigwait(STOP_SIGNALS)
    finally:
        for stop in reversed(running):
            stop()
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
    return 0
