"""Reading the rest of a child process's output after some lines of it."""

import threading


def rest_of_stdout(proc, timeout):
    """What `proc` writes on its stdout until it ends, read through the file
    object, whose buffer holds what an earlier readline() read ahead
    (`communicate` with a timeout reads the pipe itself and loses that); the
    child is killed after `timeout` seconds."""
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    try:
        with proc.stdout:
            out = proc.stdout.read()
        proc.wait()
    finally:
        timer.cancel()
    return out
