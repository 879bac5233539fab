"""`sorvanta replay`: a recording played back as a simulated sensor."""

import signal
import sys
import threading

from .errors import UserError
from .extras import require_extra
from .options import positive_float

DESCRIPTION = """\
Play a recording made by 'sorvanta record' back as a simulated sensor on a
pseudo-terminal, and print its port after "sensor:" (as 'sorvanta simulate'
does): any program can connect to it as to the real skin. The sensor speaks
the recorded protocol and sends the recorded raw values, bit for bit, with the
recorded timing (--speed to play faster or slower). Playing starts when a
program opens the port (--now: at once). After the last frame the sensor
falls silent (--loop starts again instead); Ctrl-C stops. A recording of
several sensors plays each on a pseudo-terminal of its own (one "NAME: PORT"
line each), all starting once every port is open, with their recorded
relative timing."""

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
    from sorvanta_comm_record.replay import RecordedSensor, StartGate, time_span

    recording = open_recording(args.recording)
    players = []
    try:
        if not recording.frames:
            raise UserError("%s holds no frames to replay" % args.recording)
        if any(s.metadata["protocol"] == 2 for s in recording.sensors.values()):
            require_extra("sim", "cryptography")  # the frames are enciphered
        first, last = time_span(recording)
        gate = StartGate(len(recording.sensors), first, last) if recording.several else None
        for name in recording.sensors:
            players.append(RecordedSensor(recording, speed=args.speed, loop=args.loop,
                                          wait_for_open=not args.now, sensor=name, gate=gate,
                                          close_recording=False))
    except BaseException:
        for player in players:
            player.vanish()
        recording.close()
        raise
    # A stop signal may reach any thread of the process (the numerical
    # library's worker threads, started on import, do not block it); a Python
    # handler always runs in this thread, so the handler only notes the
    # request and the loop below ends, closing the port in order.
    stop = threading.Event()
    previous = {signum: signal.signal(signum, lambda *_: stop.set()) for signum in STOP_SIGNALS}
    try:
        for player in players:
            player.start()
        if recording.several:
            for player in players:
                print("%s: %s" % (player.name, player.path), flush=True)
        else:
            print("sensor: %s" % players[0].path, flush=True)
        frames = sum(p.frames for p in players)
        if recording.several:
            what = "%d sensors (%s), %d frames" % (len(players), ", ".join(
                "%s: protocol %d, %d channels" % (p.name, p.protocol, p.sensor.metadata["channels"])
                for p in players), frames)
            hint = "'sorvanta record --sensor %s=%s ...'" % (players[0].name, players[0].path)
        else:
            meta = players[0].sensor.metadata
            what = "protocol %d, %d frames of %d channels" % (meta["protocol"], frames,
                                                              meta["channels"])
            hint = "'sorvanta stream %s -p %d'" % (players[0].path, meta["protocol"])
        print("replaying %s: %s, %.1f s at speed %g%s; try %s"
              % (args.recording, what, last - first, args.speed,
                 ", looping" if args.loop else "", hint), file=sys.stderr)
        print("press Ctrl-C to stop", file=sys.stderr, flush=True)
        said_started = set()
        said_finished = False
        while not stop.wait(0.1):
            for player in players:
                if player.opened.is_set() and player.name not in said_started:
                    said_started.add(player.name)
                    print("a program opened %s: playing" % player.path, file=sys.stderr,
                          flush=True)
                if player.error is not None:
                    raise UserError("replay stopped after %d frames: %s"
                                    % (sum(p.sent for p in players), player.error))
            if all(p.finished.is_set() for p in players) and not said_finished:
                said_finished = True
                print("replay finished: %d frames sent; the sensor%s silent now (Ctrl-C to "
                      "quit)" % (sum(p.sent for p in players),
                                 "s are" if len(players) > 1 else " is"),
                      file=sys.stderr, flush=True)
    finally:
        try:
            for player in players:
                player.vanish()  # a stop signal meanwhile is only noted
        finally:
            recording.close()
            for signum, handler in previous.items():
                signal.signal(signum, handler)
    return 0
