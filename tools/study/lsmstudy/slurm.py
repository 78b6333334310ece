"""Sweeps on a Slurm cluster: an array job of one task per calibration to
solve, and the rows gathered from the run folders afterwards.

    sweep SPEC --out DIR --emit-slurm     DIR/slurm/sweep.sbatch, manifest.csv, points/
    sbatch DIR/slurm/sweep.sbatch         each task: `point DIR --task N`
    sweep SPEC --out DIR --collect        results.csv and report.html from DIR/runs

A task solves its calibration as the local engine does (in DIR/runs, the
folder named by the hash when complete), retries it as the study would, and
leaves its outcome in DIR/slurm/results/<hash>.json.
"""

import json
import math
import re
import shlex
import sys
from pathlib import Path

import labreport

from . import columns as col
from . import point as pt
from .files import StudyFileError, csv_text, read_csv, write_text
from .runner import Outcome, attempts_message

MANIFEST = "manifest.csv"
SCRIPT = "sweep.sbatch"

# The folders that hold the packages a task imports (this one and the
# report's labreport), put on the job's PYTHONPATH.
PACKAGE_FOLDERS = (Path(__file__).resolve().parents[1],
                   Path(labreport.__file__).resolve().parents[1])

def _todo(points, runs: Path, lsm: Path) -> list:
    """The distinct calibrations still to solve, in design order (a run of
    another lsm binary is solved again)."""
    binary = pt.current_sha256(lsm)
    seen, todo = set(), []
    for p in points:
        r = p.resolved
        if r.refused or r.hash in seen or pt.is_complete(runs / r.hash, r.hash, binary):
            continue
        seen.add(r.hash)
        todo.append(r)
    return todo


def unsafe_path(name: str, path) -> str:
    """Why a path cannot go into the job script ("" when it can): a control
    character (a newline would end a line of the script), or a % (a pattern
    of sbatch's --output)."""
    text = str(path)
    bad = next((c for c in text if ord(c) < 32 or ord(c) == 127), None)
    if bad is not None:
        return "%s %r holds a control character (%r); the job script takes no such path" % (
            name, text, bad)
    if name == "--out" and "%" in text:
        return ("%s %r holds a %%, which sbatch reads as a pattern of its --output file"
                % (name, text))
    return ""


def sbatch_quote(text: str) -> str:
    """A value of an #SBATCH line: in double quotes, with a backslash before
    each backslash and double quote (sbatch reads the line itself: no shell
    expands it)."""
    return '"%s"' % re.sub(r'([\\"])', r"\\\1", text)


def _wall(seconds: float, retries: int) -> str:
    """The job's time limit: every attempt at the time limit, and 5 minutes."""
    total = int(math.ceil(seconds * (retries + 1))) + 300
    return "%d:%02d:%02d" % (total // 3600, total // 60 % 60, total % 60)


def emit(args, lsm: Path, spec, points, folder, say) -> int:
    slurm = folder.path / "slurm"
    todo = _todo(points, folder.runs, lsm)
    try:
        for name in ("points", "logs", "results"):
            (slurm / name).mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise StudyFileError("cannot create %s: %s" % (e.filename, e.strerror)) from None
    for r in todo:
        write_text(slurm / "points" / ("%s.toml" % r.hash), r.text)
    write_text(slurm / MANIFEST, csv_text(["task", "hash"], [
        {"task": n, "hash": r.hash} for n, r in enumerate(todo, start=1)]))
    if not todo:
        say("sweep: nothing to solve, every point has a completed run or is refused; "
            "gather the rows with --collect")
        return 0
    q = shlex.quote
    out = folder.path.resolve()
    task = [sys.executable, "-m", "lsmstudy", "point", str(out), "--task",
            "${SLURM_ARRAY_TASK_ID:?set by sbatch}", "--lsm", str(lsm), "--retries",
            str(args.retries)]
    if args.time_limit:
        task += ["--time-limit", repr(args.time_limit)]
    command = " ".join(q(a) if not a.startswith("${") else '"%s"' % a for a in task)
    collect = " ".join(q(a) for a in ["python3", "-m", "lsmstudy", "sweep",
                                      str(spec.path), "--out", str(folder.path), "--collect"])
    lines = ["#!/bin/bash",
             "# The sweep %s as a Slurm array job: one task per calibration of" % q(str(spec.path)),
             "# %s (one single-threaded lsm solve each)." % q(str(slurm / MANIFEST)),
             "#   sbatch %s" % q(str(slurm / SCRIPT)),
             "# and when the job has ended:",
             "#   %s" % collect,
             "#SBATCH --job-name=lsm-sweep",
             "#SBATCH --array=1-%d" % len(todo),
             "#SBATCH --ntasks=1",
             "#SBATCH --cpus-per-task=1",
             "#SBATCH --output=%s" % sbatch_quote(str(out / "slurm" / "logs" / "%a.out"))]
    if args.time_limit:
        lines.append("#SBATCH --time=%s" % _wall(args.time_limit, args.retries))
    lines += ["set -eu",
              'export PYTHONPATH=%s"${PYTHONPATH:+:$PYTHONPATH}"'
              % q(":".join(str(f) for f in PACKAGE_FOLDERS)),
              "export OMP_NUM_THREADS=1",
              "exec %s" % command]
    script = slurm / SCRIPT
    write_text(script, "\n".join(lines) + "\n")
    script.chmod(0o755)
    say("sweep: %d calibrations to solve (of %d points); submit the array job with: sbatch %s"
        % (len(todo), len(points), script))
    return 0


def solve_task(args) -> int:
    """One array task: the calibration of line N of the manifest."""
    out = Path(args.folder)
    slurm = out / "slurm"
    try:
        manifest = read_csv(slurm / MANIFEST)
    except OSError as e:
        raise StudyFileError("cannot read %s: %s" % (slurm / MANIFEST, e.strerror)) from None
    if not 1 <= args.task <= len(manifest):
        raise StudyFileError("%s holds tasks 1 to %d, not %d" % (slurm / MANIFEST,
                                                                  len(manifest), args.task))
    hash = manifest[args.task - 1]["hash"]
    runs = out / "runs"
    if pt.is_complete(runs / hash, hash, pt.current_sha256(args.lsm)):
        print("point: %s is already solved" % hash, file=sys.stderr)
        return 0
    try:
        text = (slurm / "points" / ("%s.toml" % hash)).read_text()
    except OSError as e:
        raise StudyFileError("cannot read %s: %s" % (e.filename, e.strerror)) from None
    messages = []
    for attempt in range(1, args.retries + 2):
        task = pt.Task(hash=hash, text=text, runs=str(runs.resolve()), lsm=args.lsm,
                       time_limit=args.time_limit, attempt=attempt)
        result = pt.run_local(task)
        if result["message"] or messages:
            messages.append(result["message"])
        if result["status"] not in col.RETRIED:
            break
    outcome = {"status": result["status"], "attempts": attempt,
               "message": attempts_message(messages, result["message"])}
    write_text(slurm / "results" / ("%s.json" % hash), json.dumps(outcome))
    print("point: %s %s%s" % (hash, outcome["status"], ": " + outcome["message"]
                              if outcome["message"] else ""), file=sys.stderr)
    return 0 if outcome["status"] == col.OK else 3


def collect(points, runs: Path, slurm: Path, lsm: Path) -> list[Outcome]:
    """The outcome of every point from the run folders and the tasks' results
    (runs of lsm's binary)."""
    binary = pt.current_sha256(lsm)
    tasks = {}
    try:
        tasks = {r["hash"]: r["task"] for r in read_csv(slurm / MANIFEST)}
    except OSError:
        pass
    outcomes = []
    for p in points:
        r = p.resolved
        if r.refused:
            outcomes.append(Outcome(col.INVALID, r.refused))
            continue
        told = None
        try:
            told = json.loads((slurm / "results" / ("%s.json" % r.hash)).read_text())
        except (OSError, ValueError):
            pass
        complete = pt.is_complete(runs / r.hash, r.hash, binary)
        row = pt.read_row(runs / r.hash) if complete else None
        if row is not None:
            outcomes.append(Outcome(row.get("status", col.OK), row.get("message", ""),
                                    row.get("attempts", 1), "solved" if told else "reused",
                                    r.hash, row.get("values", {}), row.get("start") or pt.COLD))
        elif told is not None:
            outcomes.append(Outcome(told["status"], told["message"], told["attempts"],
                                    "solved", r.hash, start=pt.COLD))
        else:
            where = ("task %s of %s" % (tasks[r.hash], slurm / MANIFEST) if r.hash in tasks
                     else "not in %s" % (slurm / MANIFEST))
            outcomes.append(Outcome(col.LOST, "no result from the array job (%s)" % where,
                                    0, "", r.hash))
    return outcomes
