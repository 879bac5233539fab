"""Output files of the commands: one policy for every file a command writes."""

import os
import shutil
import sys
import tempfile

from .errors import UserError

# The suffixes of the formats the commands write, case ignored, and the names
# their warnings use.
SUFFIXES = {
    ".csv": "CSV",
    ".npz": "NumPy .npz",
    ".h5": "HDF5",
    ".hdf5": "HDF5",
    ".mcap": "MCAP",
}
STDOUT = "-"


def format_of_suffix(path):
    """The format whose suffix `path` has (e.g. "HDF5" for run.H5), or None."""
    return SUFFIXES.get(os.path.splitext(os.fspath(path))[1].lower())


def say(text):
    """A line on standard error, written at once."""
    print(text, file=sys.stderr, flush=True)


def warn(command, text):
    print("sorvanta %s: warning: %s" % (command, text), file=sys.stderr, flush=True)


def check_output(path, fmt, *, overwrite=False, command="sorvanta"):
    """Refuses (UserError, status 1) an existing `path` unless `overwrite`, and
    warns on stderr when its suffix names another format than `fmt` (one of
    the names in SUFFIXES, or any other for a format without a suffix of its
    own, such as "rosbag2"). Standard output ("-") passes unchecked."""
    if path == STDOUT:
        return
    if os.path.lexists(path) and not overwrite:
        raise UserError("%s exists: choose another name, or use --overwrite" % path)
    named = format_of_suffix(path)
    if named is not None and named != fmt:
        warn(command, "%s has the suffix of %s files, but %s is written to it"
             % (path, named, fmt))


def _umask():
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class OutputFile:
    """A file (or directory) that a command writes: `path` appears complete, or
    not at all.

    Creating it checks the name (`check_output`: an existing `path` is refused
    unless `overwrite`; a suffix of another format than `fmt` warns on
    stderr). Inside `with OutputFile(...) as out:` the data goes to
    `out.temporary`, a fresh name beside `path` on the same file system
    (ending in the same suffix, for libraries that add their own), through
    `out.open(mode)` or a library that takes a path; `directory=True` makes it
    an empty directory instead, for formats that are one. Leaving the block
    normally syncs it and renames it over `path` in one step, with the
    permissions a new file gets under the process's umask (or those of the
    file it replaces); leaving it by an exception (Ctrl-C, a full disk)
    removes it, so an interrupted command leaves no half-written file. A
    failure to create or to rename it is the one-line UserError "cannot
    write PATH: REASON"; what the block raises passes unchanged.
    `in_place=True` is for a file that grows while the command runs and is
    read meanwhile (`stream --csv`): `open` writes `path` itself, created
    anew (refused if it appeared since the check) unless `overwrite`, and
    what was written stays on every path. `path` "-" means standard output:
    `open` returns it, unbuffered per line, and nothing is renamed."""

    def __init__(self, path, fmt, *, overwrite=False, command="sorvanta", directory=False,
                 in_place=False):
        self.path = os.fspath(path)
        self.fmt = fmt
        self.overwrite = overwrite
        self.command = command
        self.directory = directory
        self.in_place = in_place and not directory
        self.temporary = None
        check_output(self.path, fmt, overwrite=overwrite, command=command)

    @property
    def stdout(self):
        return self.path == STDOUT

    def __enter__(self):
        if self.stdout or self.in_place:
            return self
        folder = os.path.dirname(os.path.abspath(self.path))
        name = os.path.basename(self.path)
        suffix = os.path.splitext(name)[1]
        try:
            if self.directory:
                self.temporary = tempfile.mkdtemp(prefix=".%s." % name, suffix=".part" + suffix,
                                                  dir=folder)
            else:
                fd, self.temporary = tempfile.mkstemp(prefix=".%s." % name,
                                                      suffix=".part" + suffix, dir=folder)
                os.close(fd)
        except OSError as e:
            raise UserError("cannot write %s: %s" % (self.path, e.strerror or e)) from None
        return self

    def open(self, mode="w", **kwargs):
        """The temporary file opened with `mode` (and open()'s `kwargs`); for
        "-", standard output, each line sent as soon as it is complete."""
        if self.stdout:
            binary = "b" in mode
            if binary:
                return open(sys.stdout.fileno(), "wb", closefd=False)
            kwargs.setdefault("encoding", "utf-8")
            return open(sys.stdout.fileno(), "w", buffering=1, closefd=False, **kwargs)
        if self.in_place:
            if not self.overwrite:
                mode = mode.replace("w", "x")
            try:
                return open(self.path, mode, **kwargs)
            except FileExistsError:
                raise UserError("%s exists: choose another name, or use --overwrite"
                                % self.path) from None
            except OSError as e:
                raise UserError("cannot write %s: %s" % (self.path, e.strerror or e)) from None
        return open(self.temporary, mode, **kwargs)

    def __exit__(self, kind, error, traceback):
        if self.stdout or self.in_place:
            return False
        if kind is None:
            try:
                self._commit()
            except BaseException as e:
                self._discard()
                if not isinstance(e, OSError):
                    raise
                raise UserError("cannot write %s: %s" % (self.path, e.strerror or e)) from None
            return False
        self._discard()
        return False

    def _commit(self):
        if self.directory:
            os.chmod(self.temporary, 0o777 & ~_umask())
            if os.path.isdir(self.path) and not os.path.islink(self.path):
                # A directory cannot be renamed over a full one: move the old
                # one aside first, then drop it.
                aside = tempfile.mkdtemp(prefix=".%s." % os.path.basename(self.path),
                                         suffix=".old", dir=os.path.dirname(self.temporary))
                os.replace(self.path, os.path.join(aside, "old"))
                os.replace(self.temporary, self.path)
                shutil.rmtree(aside, ignore_errors=True)
            else:
                os.replace(self.temporary, self.path)
            return
        mode = 0o666 & ~_umask()
        try:
            if os.path.isfile(self.path) and not os.path.islink(self.path):
                mode = os.stat(self.path).st_mode & 0o7777
        except OSError:
            pass
        os.chmod(self.temporary, mode)
        fd = os.open(self.temporary, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        if self.overwrite:
            os.replace(self.temporary, self.path)
            return
        # A file that appeared under the name meanwhile is kept, not replaced.
        try:
            os.link(self.temporary, self.path)
        except FileExistsError:
            raise UserError("%s exists: choose another name, or use --overwrite"
                            % self.path) from None
        except OSError:
            # A file system without hard links (FAT): rename, having looked.
            if os.path.lexists(self.path):
                raise UserError("%s exists: choose another name, or use --overwrite"
                                % self.path) from None
            os.replace(self.temporary, self.path)
            return
        os.unlink(self.temporary)

    def _discard(self):
        if self.temporary is None:
            return
        if self.directory:
            shutil.rmtree(self.temporary, ignore_errors=True)
        else:
            try:
                os.unlink(self.temporary)
            except OSError:
                pass
