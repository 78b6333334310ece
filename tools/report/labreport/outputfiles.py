"""The names of the files of an Output folder that the report reads, by the
series or state they hold."""

SERIES_FILES = {
    "u": "Udata.txt",
    "v": "vdata.txt",
    "theta": "tetadata.txt",
    "prod": "proddata.txt",
    "y": "Ydata.txt",
    "c": "Cdata.txt",
    "i": "Idata.txt",
    "w": "wagedata.txt",
    "k": "Kdata.txt",
}

STATE_FILES = {
    "KLOM": "KLOM.txt",
    "CLOM": "CLOM.txt",
    "teta": "teta.txt",
    "vac": "vac.txt",
    "irate": "irate.txt",
}
