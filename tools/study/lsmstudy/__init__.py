"""Studies of many solves of the lsm program: parameter sweeps and simulated
method-of-moments estimation, on this machine (a pool of processes) or on a
Dask cluster.

    python3 -m lsmstudy sweep SPEC.toml --out DIR [--engine local|dask] ...
    python3 -m lsmstudy estimate SPEC.toml --out DIR [--engine local|dask] ...
"""
