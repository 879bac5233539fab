"""Running the live view until Ctrl-C (or SIGTERM)."""

import asyncio
import signal
import sys


def serve(sensors, *, calibrated, host="127.0.0.1", port=8765, fps=30.0, record_dir=".",
          low=None, high=None, duration=None, out=None, err=None, recorder=True):
    """Serves the live view of `sensors` ([(name, capture, layout or None)], in
    the page's order) until Ctrl-C; returns 0, or 1 when a sensor was
    disconnected on the way. Prints the page's address (with the run's token)
    on `out`, what happens to the sensors and recordings on `err`.
    `recorder`: True for the recording package's Recorder when installed, or
    what opens a recording (see page_recording.load_recorder), or None to
    offer no recording. `duration`: seconds after which it ends by itself
    (None: only on Ctrl-C)."""
    from .page_recording import RECORD_EXTRA, load_recorder
    from .server import LiveView
    from .session import LiveSession

    out = out or sys.stdout
    err = err or sys.stderr
    if recorder is True:
        recorder, reason = load_recorder(raw_only=not calibrated)
    else:
        reason = None if recorder else RECORD_EXTRA

    def log(text):
        print("sorvanta view: %s" % text, file=err, flush=True)

    session = LiveSession(sensors, calibrated=calibrated, fps=fps, record_dir=record_dir,
                          low=low, high=high, open_recording=recorder, record_reason=reason,
                          log=log)
    live = LiveView(session, host=host, port=port)
    asyncio.run(_serve(live, out, err, duration))
    return 1 if session.disconnected else 0


async def _serve(live, out, err, duration):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()

    def request_stop():
        stop.set()
        # A second Ctrl-C interrupts at once, should ending ever hang.
        loop.remove_signal_handler(signal.SIGINT)

    loop.add_signal_handler(signal.SIGINT, request_stop)
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    try:
        url = await live.start()
        print("view: %s" % url, file=out, flush=True)
        print("sorvanta view: open the address above in a browser; Ctrl-C stops",
              file=err, flush=True)
        if not live.loopback_only:
            print("sorvanta view: serving other machines too: whoever has the address above "
                  "can watch, zero and record", file=err, flush=True)
        if duration is not None:
            loop.call_later(duration, stop.set)
        await live.run(stop)
    finally:
        loop.remove_signal_handler(signal.SIGINT)
        loop.remove_signal_handler(signal.SIGTERM)
