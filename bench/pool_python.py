#!/usr/bin/python3
"""pool_python: what an evaluation costs through the Python package
(communicate.Pool.evaluate) over the same evaluation through the library's
own interface (pool_bench, the C++ pool that the C interface shares), per
job.

    bench/pool_python.py [--bin DIR] [--rounds R] [--evaluations N]

DIR is the build's bin directory (default build/bin; a Release build such
as build-bench/bin gives the figures of bench/README.md): it needs
pool_bench and benchworkers/torvo, and the Python package beside it
(DIR/../python). The script starts a private pvmd whose ep= is
DIR/benchworkers (the benchmark torvo, which answers a job with its own
values), then runs R rounds, each of `pool_bench warm N` and of this
script's own child (the same: 5 workers, one evaluation to bring them up,
then N timed evaluations of 100 jobs of 20 values, every result checked),
the order of the two turning round by round; each prints the median of its
N evaluations; the figures are the medians of the rounds' medians. It halts
the daemon at the end.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

POPULATION = 100
VALUES = 20
WORKERS = 5


def child(evaluations):
    import numpy as np

    import communicate

    X = np.arange(1.0, POPULATION * VALUES + 1.0).reshape(POPULATION, VALUES) / 7.0
    with communicate.Pool(program="torvo", workers=WORKERS) as pool:
        pool.evaluate(X)  # every worker up
        times = []
        for _ in range(evaluations):
            start = time.perf_counter()
            Y = pool.evaluate(X)
            times.append((time.perf_counter() - start) * 1e6)
            if not np.array_equal(Y, X):
                print("pool_python: results differ from the jobs", file=sys.stderr)
                return 2
    print(f"python warm={statistics.median(times):.0f}", file=sys.stderr)
    return 0


def warm_of(text):
    for word in text.split():
        if word.startswith("warm="):
            return float(word[len("warm="):])
    raise RuntimeError(f"no warm= in {text!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(Path(__file__).resolve().parents[1] / "build/bin"))
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--evaluations", type=int, default=50)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child is not None:
        return child(options.child)

    bin_dir = Path(options.bin).resolve()
    tmp = tempfile.mkdtemp(prefix="pypb.")
    hostfile = Path(tmp) / "hostfile"
    hostfile.write_text(f"* ep={bin_dir / 'benchworkers'} wd={tmp}\n")
    env = dict(os.environ, PVM_TMP=tmp, PVM_ALLOW_ROOT="1", TORVO_OUT=str(Path(tmp) / "out"),
               PYTHONPATH=str(bin_dir.parent / "python"))
    daemon = subprocess.Popen(["pvmd", str(hostfile)], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        address = Path(tmp) / f"pvmd.{os.getuid()}"
        while not (address.exists() and address.stat().st_size > 0):
            if daemon.poll() is not None:
                raise RuntimeError("pvmd did not start")
            time.sleep(0.05)
        programs = {
            "C++ pool (pool_bench)": [str(bin_dir / "pool_bench"), "warm",
                                      str(options.evaluations)],
            "Python pool": [sys.executable, __file__, "--child", str(options.evaluations)],
        }
        figures = {name: [] for name in programs}
        names = list(programs)
        for round_number in range(options.rounds):
            for name in names if round_number % 2 == 0 else reversed(names):
                run = subprocess.run(programs[name], env=env, capture_output=True, text=True,
                                     timeout=600, check=False)
                if run.returncode != 0:
                    raise RuntimeError(f"{name}: status {run.returncode}: {run.stderr}")
                figures[name].append(warm_of(run.stderr))
        print(f"evaluation of {POPULATION} jobs of {VALUES} values on {WORKERS} warm workers, "
              f"median of {options.rounds} rounds' medians of {options.evaluations}:")
        for name in names:
            values = figures[name]
            print(f"  {name:24s} {statistics.median(values):8.0f} us"
                  f"  (min {min(values):.0f}, max {max(values):.0f})")
        ratios = [p / c for c, p in zip(*figures.values())]
        extra = [(p - c) / POPULATION for c, p in zip(*figures.values())]
        print(f"  ratio Python/C++ {statistics.median(ratios):.3f}"
              f" (min {min(ratios):.3f}, max {max(ratios):.3f}); per job"
              f" {statistics.median(extra):+.1f} us (min {min(extra):+.1f}, max {max(extra):+.1f})")
    finally:
        daemon.terminate()
        try:
            daemon.wait(10)
        except subprocess.TimeoutExpired:
            daemon.kill()
        subprocess.run(["rm", "-rf", tmp], check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
