"""The report's error of a bad input: every reader (the folder's series and
state files, accuracy.toml, run.toml, the sizes a calibration implies) raises
it, and the command line turns it into one message and exit status 1."""


class InputError(Exception):
    """A file of an Output folder is missing, damaged or holds a bad value."""
