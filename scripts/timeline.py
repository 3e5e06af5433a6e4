#!/usr/bin/python3
"""Draws the timeline of a master run from its job log (master --joblog FILE).

    scripts/timeline.py JOBLOG [-o timeline.png] [--list] [--width INCHES] [--height INCHES]

One row per worker task (by member, then by start), one bar per attempt of a
job from its start to its end, coloured by host (time in seconds, minutes or
hours since the first job went out); lost and timed-out attempts
are hatched and edged in red, late ones dotted. A bar wide enough carries its
job number. The title gives the totals. A slow host shows as long bars of one
colour, an idle tail as a ragged right edge, a lost worker as a row that
stops with a red bar (and its job again on another row); attempts that
were running when the run was stopped are cross-hatched
("interrupted"). The job log of a pool that evaluated several populations
(its Eval column) gets a dashed line where each evaluation after the first
begins. A run stopped and resumed with its journal (its Run column) is drawn
without the time it was down: a solid line marks where each resumed part
begins, labelled with the time left out, and the title gives the run's time
without it and the time down. A job log without the Eval and Run columns
(an earlier master's) is one evaluation and one part. A job number goes on
its bar wherever it fits, across the bar or, on a narrow bar, along it.
--width and --height set the picture's size in inches (default 11 wide, and
high enough for the rows).

--list also prints the bars as tab-separated lines, in the job log's order:
Row (from 1, top first), Tid, Host, Seq, Attempt, Start and End (Unix
seconds), Outcome, Labelled (yes when the job number is drawn on the bar).

Needs Python 3 with matplotlib (Debian: python3-matplotlib; run it with
/usr/bin/python3 where another python3 comes first on PATH). Exit status 0,
or 2 with a message on standard error for a job log it cannot read. A last
line cut short (a full disk) is left out with a warning.
"""

import argparse
import csv
import sys

COLUMNS = ("Seq", "Member", "Tid", "Host", "Starttime", "JobRuntime", "Attempt", "Outcome",
           "Eval", "Run")
# The columns of a job log written before the Eval and Run columns came.
COLUMNS_ONE_EVALUATION = COLUMNS[:-2]
OUTCOMES = ("done", "lost", "late", "timeout", "interrupted")


class JobLogError(Exception):
    pass


def read_job_log(path):
    """The attempts of a job log, as dicts with typed fields, in file order."""
    try:
        with open(path, newline="", encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise JobLogError(f"{path}: {e.strerror}") from e
    if text and not text.endswith("\n"):
        # The master writes each line whole; a last line without its end was
        # cut short (a full disk): the attempts before it are drawn.
        text = text.rpartition("\n")[0]
        print(f"timeline.py: {path} line {text.count(chr(10)) + 2}: a last line cut short is "
              "left out", file=sys.stderr)
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    rows = list(csv.reader(lines, delimiter="\t"))
    if not rows or tuple(rows[0]) not in (COLUMNS, COLUMNS_ONE_EVALUATION):
        header = "\t".join(COLUMNS)
        raise JobLogError(f"{path} line 1: not a job log of the master (header {header!r})")
    fields = len(rows[0])
    attempts = []
    for number, row in enumerate(rows[1:], start=2):
        if len(row) != fields:
            raise JobLogError(f"{path} line {number}: {len(row)} fields instead of {fields}")
        try:
            a = {
                "seq": int(row[0]),
                "member": int(row[1]),
                "tid": int(row[2]),
                "host": row[3],
                "start": float(row[4]),
                "runtime": float(row[5]),
                "attempt": int(row[6]),
                "outcome": row[7],
                "eval": int(row[8]) if fields == len(COLUMNS) else 1,
                "run": int(row[9]) if fields == len(COLUMNS) else 1,
            }
        except ValueError as e:
            raise JobLogError(f"{path} line {number}: {e}") from e
        if a["outcome"] not in OUTCOMES or a["runtime"] < 0:
            raise JobLogError(f"{path} line {number}: outcome {row[7]!r}, run time {row[5]}")
        attempts.append(a)
    return attempts


def worker_rows(attempts):
    """Row of each task id, from 1: by member, then by the task's first start."""
    first = {}
    for a in attempts:
        key = a["tid"]
        first[key] = min(first.get(key, (a["member"], a["start"])), (a["member"], a["start"]))
    order = sorted(first, key=lambda tid: first[tid])
    return {tid: i + 1 for i, tid in enumerate(order)}


def duration_text(seconds):
    """A run's length: seconds with a tenth below a minute, else H:MM:SS."""
    if seconds < 60:
        return f"{seconds:.1f} s"
    s = int(seconds + 0.5)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}"


def time_unit(seconds):
    """The unit of the time axis for a run of `seconds`: (name, seconds per unit)."""
    if seconds >= 2 * 3600:
        return "hours", 3600.0
    if seconds >= 2 * 60:
        return "minutes", 60.0
    return "seconds", 1.0


def run_gaps(attempts):
    """The parts of a resumed run: for each part after the first, (its first
    start, the time the run was down before it). Each attempt gets "shift",
    the downtime before it, taken out of its times for the picture."""
    parts = sorted({a["run"] for a in attempts})
    gaps = []
    down = 0.0
    for run in parts:
        mine = [a for a in attempts if a["run"] == run]
        earlier = [a for a in attempts if a["run"] < run]
        start = min(a["start"] for a in mine)
        if earlier:
            end = max(a["start"] + a["runtime"] for a in earlier)
            gap = max(0.0, start - end)
            down += gap
            gaps.append((start - down, gap))
        for a in mine:
            a["shift"] = down
    return gaps


def evaluation_starts(attempts):
    """When each evaluation began (its first attempt's start), by evaluation."""
    starts = {}
    for a in attempts:
        start = a["start"] - a.get("shift", 0.0)
        starts[a["eval"]] = min(starts.get(a["eval"], start), start)
    return dict(sorted(starts.items()))


def title_of(attempts, rows):
    jobs = {(a["eval"], a["seq"]) for a in attempts}
    done = {(a["eval"], a["seq"]) for a in attempts if a["outcome"] == "done"}
    evaluations = len(evaluation_starts(attempts))
    counts = {o: sum(1 for a in attempts if a["outcome"] == o) for o in OUTCOMES}
    hosts = {a["host"] for a in attempts}
    gaps = run_gaps(attempts)
    down = sum(gap for _, gap in gaps)
    if attempts:
        wall = (max(a["start"] + a["runtime"] for a in attempts) -
                min(a["start"] for a in attempts) - down)
    else:
        wall = 0.0
    def plural(n, word):
        return f"{n} {word}" + ("" if n == 1 else "s")

    prefix = f"{evaluations} evaluations, " if evaluations > 1 else ""
    interrupted = f", {counts['interrupted']} interrupted" if counts["interrupted"] else ""
    resumed = (f" running;\nresumed {plural(len(gaps), 'time')}, {duration_text(down)} down "
               "left out of the picture" if gaps else "")
    return (f"{prefix}{len(done)} of {plural(len(jobs), 'job')} done, "
            f"{plural(len(attempts), 'attempt')} "
            f"({counts['lost']} lost, {counts['timeout']} timed out, {counts['late']} late"
            f"{interrupted}), "
            f"{plural(len(rows), 'worker task')} on {plural(len(hosts), 'host')}, "
            f"{duration_text(wall)}{resumed}")


def draw(attempts, output, width=None, height=None):
    """Writes the picture; returns the set of attempt indices labelled."""
    import matplotlib

    matplotlib.use("Agg")
    # An SVG keeps its words as text, so that it can be searched.
    matplotlib.rcParams["svg.fonttype"] = "none"
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    rows = worker_rows(attempts)
    gaps = run_gaps(attempts)
    origin = min((a["start"] for a in attempts), default=0.0)
    end = max((a["start"] + a["runtime"] - a["shift"] for a in attempts), default=origin)
    unit_name, unit = time_unit(end - origin)
    hosts = sorted({a["host"] for a in attempts})
    palette = plt.get_cmap("tab10" if len(hosts) <= 10 else "tab20")
    colour = {h: palette(i % palette.N) for i, h in enumerate(hosts)}

    if height is None:
        height = max(2.5, 0.35 * len(rows) + 1.5)
    fig, ax = plt.subplots(figsize=(width or 11, height), dpi=100)
    for a in attempts:
        y = rows[a["tid"]]
        style = {"color": colour[a["host"]], "edgecolor": "black", "linewidth": 0.5}
        if a["outcome"] in ("lost", "timeout"):
            style.update(hatch="///", edgecolor="red", linewidth=1.2)
        elif a["outcome"] == "late":
            style.update(hatch="..", edgecolor="dimgray")
        elif a["outcome"] == "interrupted":
            style.update(hatch="xx", edgecolor="black", linewidth=1.2)
        ax.barh(y, max(a["runtime"] / unit, 1e-6), left=(a["start"] - a["shift"] - origin) / unit,
                height=0.7, **style)

    labels = {a["tid"]: f"member {a['member']}  t{a['tid']}  {a['host']}" for a in attempts}
    ax.set_yticks([rows[t] for t in rows], [labels[t] for t in rows], fontsize=8)
    ax.set_ylim(len(rows) + 0.7, 0.3)
    ax.set_xlabel(f"{unit_name} since the first job went out"
                  + (", the time down left out" if gaps else ""))
    ax.set_title(title_of(attempts, rows), fontsize=10)
    ax.grid(axis="x", linewidth=0.3)
    ax.set_axisbelow(True)
    if attempts:
        ax.set_xlim(0, (end - origin) / unit)

    # Where each resumed part begins, the time down left out.
    for start, gap in gaps:
        x = (start - origin) / unit
        ax.axvline(x, color="black", linestyle="-", linewidth=1.5)
        ax.text(x, len(rows) + 0.65, f" resumed, {duration_text(gap)} down", ha="left",
                va="bottom", fontsize=7)

    # Where each evaluation after the first begins.
    for number, start in list(evaluation_starts(attempts).items())[1:]:
        x = (start - origin) / unit
        ax.axvline(x, color="dimgray", linestyle="--", linewidth=0.8)
        ax.text(x, 0.3, f" eval {number}", ha="left", va="top", fontsize=7, color="dimgray")

    handles = [Patch(facecolor=colour[h], edgecolor="black", label=h) for h in hosts]
    handles.append(Patch(facecolor="white", edgecolor="red", hatch="///", label="lost / timed out"))
    if any(a["outcome"] == "late" for a in attempts):
        handles.append(Patch(facecolor="white", edgecolor="dimgray", hatch="..", label="late"))
    if any(a["outcome"] == "interrupted" for a in attempts):
        handles.append(Patch(facecolor="white", edgecolor="black", hatch="xx",
                             label="interrupted"))
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8,
              title="host", title_fontsize=8)
    fig.tight_layout()

    # Job numbers go on the bars that hold them, measured once the layout
    # is final: across the bar, or along a bar too narrow for that.
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    labelled = set()
    for i, a in enumerate(attempts):
        begin = (a["start"] - a["shift"] - origin) / unit
        width = a["runtime"] / unit
        y = rows[a["tid"]]
        x0, y0 = ax.transData.transform((begin, y - 0.35))
        x1, y1 = ax.transData.transform((begin + width, y + 0.35))
        room_x, room_y = abs(x1 - x0), abs(y1 - y0)
        for rotation in (0, 90):
            text = ax.text(begin + width / 2, y, str(a["seq"]), ha="center", va="center",
                           fontsize=7, rotation=rotation)
            box = text.get_window_extent(renderer)
            if box.width + 4 <= room_x and box.height + 2 <= room_y:
                labelled.add(i)
                break
            text.remove()

    fig.savefig(output)
    plt.close(fig)
    return labelled


def main(argv):
    parser = argparse.ArgumentParser(
        prog="timeline.py", description="Draws the timeline of a master run from its job log.")
    parser.add_argument("joblog", help="the job log (master --joblog FILE)")
    parser.add_argument("-o", "--output", default="timeline.png",
                        help="the picture to write (default timeline.png); its type from its name")
    parser.add_argument("--list", action="store_true",
                        help="also print the bars as tab-separated lines")
    parser.add_argument("--width", type=float, help="the picture's width in inches (default 11)")
    parser.add_argument("--height", type=float,
                        help="the picture's height in inches (default: enough for the rows)")
    args = parser.parse_args(argv)
    for name in ("width", "height"):
        size = getattr(args, name)
        if size is not None and not 1 <= size <= 200:
            print(f"timeline.py: --{name} {size:g}: a size of 1 to 200 inches", file=sys.stderr)
            return 2
    try:
        attempts = read_job_log(args.joblog)
    except JobLogError as e:
        print(f"timeline.py: {e}", file=sys.stderr)
        return 2
    labelled = draw(attempts, args.output, args.width, args.height)
    if args.list:
        rows = worker_rows(attempts)
        print("Row\tTid\tHost\tSeq\tAttempt\tStart\tEnd\tOutcome\tLabelled")
        for i, a in enumerate(attempts):
            print(f"{rows[a['tid']]}\t{a['tid']}\t{a['host']}\t{a['seq']}\t{a['attempt']}\t"
                  f"{a['start']:.3f}\t{a['start'] + a['runtime']:.3f}\t{a['outcome']}\t"
                  f"{'yes' if i in labelled else 'no'}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BrokenPipeError:
        # --list into a pipe closed early (| head): the picture is written.
        sys.stderr.close()
        sys.exit(0)
