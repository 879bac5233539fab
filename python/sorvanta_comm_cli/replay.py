"""`sorvanta replay`: a recording played back as a simulated sensor."""

import signal
import sys
import threading

from .errors import UserError
from .extras import require_extra
from .sensor import positive_float

DESCRIPTION = """\
Play a recording made by 'sorvanta record' back as a simulated sensor on a
pseudo-terminal, and print its port after "sensor:" (as 'sorvanta simulate'
does): any program can connect to it as to the real skin. The sensor speaks
the recorded protocol and sends the recorded raw values, bit for bit, with the
recorded timing (--speed to play faster or slower). Playing starts when a
program opens the port (--now: at once). After the last frame the sensor
falls silent (--loop starts again instead); Ctrl-C stops."""

STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def add_parser(subparsers):
    parser = subparsers.add_parser("replay", help="play a recording back as a simulated sensor",
                                   description=DESCRIPTION)
    parser.add_argument("recording", metavar="RECORDING", help="the recording (run.h5)")
    parser.add_argument("--speed", type=positive_float, default=1.0, metavar="X",
                        help="play X times as fast as recorded (default: %(default)s)")
    parser.add_argument("--loop", action="store_true",
                        help="start again after the last frame, until Ctrl-C")
    parser.add_argument("--now", action="store_true",
                        help="start playing at once, not when a program opens the port")
    parser.set_defaults(run=run)


def run(args):
    require_extra("record", "h5py")
    from sorvanta_comm_record import open_recording
    from sorvanta_comm_record.replay import RecordedSensor

    recording = open_recording(args.recording)
    try:
        meta = recording.metadata
        if not recording.frames:
            raise UserError("%s holds no frames to replay" % args.recording)
        if meta["protocol"] == 2:
            require_extra("sim", "cryptography")  # the frames are enciphered
        sensor = RecordedSensor(recording, speed=args.speed, loop=args.loop,
                                wait_for_open=not args.now)
    except BaseException:
        recording.close()
        raise
    # A stop signal may reach any thread of the process (the numerical
    # library's worker threads, started on import, do not block it); a Python
    # handler always runs in this thread, so the handler only notes the
    # request and the loop below ends, closing the port in order.
    stop = threading.Event()
    previous = {signum: signal.signal(signum, lambda *_: stop.set()) for signum in STOP_SIGNALS}
    try:
        sensor.start()
        print("sensor: %s" % sensor.path, flush=True)
        seconds = float(recording.segments[-1].mono_time[len(recording.segments[-1]) - 1]
                        - recording.mono_time[0])
        print("replaying %s: protocol %d, %d frames of %d channels, %.1f s at speed %g%s; try "
              "'sorvanta stream %s -p %d'" % (args.recording, meta["protocol"], sensor.frames,
                                              meta["channels"], seconds, args.speed,
                                              ", looping" if args.loop else "", sensor.path,
                                              meta["protocol"]), file=sys.stderr)
        print("press Ctrl-C to stop", file=sys.stderr, flush=True)
        said_started = said_finished = False
        while not stop.wait(0.1):
            if sensor.opened.is_set() and not said_started:
                said_started = True
                print("a program opened %s: playing" % sensor.path, file=sys.stderr, flush=True)
            if sensor.error is not None:
                raise UserError("replay stopped after %d frames: %s" % (sensor.sent,
                                                                       sensor.error))
            if sensor.finished.is_set() and not said_finished:
                said_finished = True
                print("replay finished: %d frames sent; the sensor is silent now (Ctrl-C to quit)"
                      % sensor.sent, file=sys.stderr, flush=True)
    finally:
        sensor.vanish()  # a stop signal meanwhile is only noted
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    return 0
