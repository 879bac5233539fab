"""A recording started from the page: every frame of the sensors into one HDF5
file on the host, from readers of its own, on a thread of its own (the capture
and the writer release the interpreter lock where they wait)."""

import threading

RECORD_EXTRA = "recording needs the [record] extra: pip install 'sorvanta_comm_py[record]'"


def load_recorder(raw_only=False):
    """(what opens a recording for a path and the sensors' captures, None), or
    (None, why recording is unavailable). What it opens has `write(name,
    batch)` and `close()`."""
    try:
        import h5py  # noqa: F401  (the recorder needs it only when it opens a file)
        from sorvanta_comm_record import Recorder
    except ImportError:
        return None, RECORD_EXTRA

    def open_recording(path, captures):
        if len(captures) > 1:  # one file of several sensors, written by name
            return Recorder(path, dict(captures), raw_only=raw_only)
        return OneSensorWriter(Recorder(path, next(iter(captures.values())), raw_only=raw_only))
    return open_recording, None


class OneSensorWriter:
    """The recorder of a one-sensor recording, written by sensor name."""

    def __init__(self, recorder):
        self.recorder = recorder

    def write(self, name, batch):
        self.recorder.write(batch)

    def close(self):
        self.recorder.close()


class PageRecording:
    """Records `captures` ({name: capture}) into `path` from the frames after
    `after_seq` ({name: sequence number of the last frame the page showed})
    until `stop`; `on_end(recording)` is called from its thread at the end.
    `frames` counts the frames written, `error` says why it ended early."""

    POLL = 0.02  # seconds between the readers' turns when there are several

    def __init__(self, open_recording, captures, path, after_seq, on_end):
        self.path = path
        self.frames = 0
        self.error = None
        self._after_seq = dict(after_seq)
        self._on_end = on_end
        self._stop = threading.Event()
        self.readers = {}
        try:
            for name, capture in captures.items():
                self.readers[name] = capture.reader()
            self.recorder = open_recording(str(path), captures)
        except BaseException:
            self._close_readers()
            raise
        self.thread = threading.Thread(target=self._run, name="sorvanta-web-recording",
                                       daemon=True)
        self.thread.start()

    def stop(self):
        self._stop.set()

    def _close_readers(self):
        for reader in self.readers.values():
            reader.close()

    def _write(self, name, batch):
        seq = batch.seq
        after = self._after_seq.get(name)
        if after is not None and len(seq) and seq[0] <= after:
            # A new reader may start with frames from before the button was pressed.
            keep = int((seq > after).sum())
            if keep == 0:
                return
            batch = _Tail(batch, keep)
        self._after_seq[name] = None
        self.recorder.write(name, batch)
        self.frames += len(batch.seq)

    def _take(self, timeout):
        """One turn of every reader still reading; whether any gave frames. A
        sensor unplugged (or its capture closed) ends the recording once the
        others' frames up to then are written."""
        took = False
        for name, reader in list(self._reading.items()):
            try:
                batch = reader.read(timeout=timeout)
            except (RuntimeError, ValueError) as e:
                del self._reading[name]
                if isinstance(e, RuntimeError) and self.error is None:
                    self.error = "sensor %sdisconnected: %s" % (
                        name + " " if len(self.readers) > 1 else "", e)
                self._stop.set()
                continue
            if len(batch.seq):
                self._write(name, batch)
                took = True
        return took

    def _run(self):
        single = len(self.readers) == 1
        self._reading = dict(self.readers)
        try:
            while not self._stop.is_set():
                if not self._take(0.1 if single else 0) and not single:
                    self._stop.wait(self.POLL)
            while self._take(0):  # what was captured up to the stop
                pass
        except Exception as e:  # a full disk, a write error
            self.error = "recording stopped: %s" % (str(e) or type(e).__name__)
        finally:
            try:
                self.recorder.close()
            except Exception as e:
                self.error = self.error or "recording could not be closed: %s" % e
            self._close_readers()
            self._on_end(self)


class _Tail:
    """The last frames of a batch, with the attributes a recorder reads."""

    def __init__(self, batch, keep):
        for name in ("raw", "host_time", "mono_time", "seq"):
            setattr(self, name, getattr(batch, name)[-keep:])
        for name in ("calibrated", "sample_time"):
            value = getattr(batch, name, None)
            setattr(self, name, None if value is None else value[-keep:])

    def __len__(self):
        return len(self.seq)
