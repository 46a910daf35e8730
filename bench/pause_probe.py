"""The cost of a run after a pause: one single-node model run N times, with a
given sleep before each run, velk against onnxruntime.

A pool whose workers have gone to sleep pays their wake-up inside the next
run; a loop of back-to-back runs never sees it. Each runtime runs in a
process of its own (onnxruntime's workers keep spinning after a run), the
two alternating per pause; the script prints the median and 90th percentile
of single runs and the ratio of medians (onnxruntime / velk).

    PYTHONPATH=build/python .venv/bin/python bench/pause_probe.py --threads 8
    PYTHONPATH=build/python .venv/bin/python bench/pause_probe.py --only Mul --pauses 0,20
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ops_vs_ort import ort_session, small_cases  # noqa: E402


def worker(runtime, threads, only, pauses_ms, runs):
    out = []
    for name, model, feeds, _ in small_cases():
        if only not in name:
            continue
        if runtime == "ort":
            sess = ort_session(model, threads)
        else:
            import velk

            sess = velk.InferenceSession(model)
        for _ in range(5):
            sess.run(None, feeds)
        for pause in pauses_ms:
            times = []
            for _ in range(runs):
                if pause > 0:
                    time.sleep(pause / 1e3)
                t0 = time.perf_counter()
                sess.run(None, feeds)
                times.append((time.perf_counter() - t0) * 1e3)
            times.sort()
            out.append({"case": name, "pause": pause, "median": statistics.median(times),
                        "p90": times[int(0.9 * (len(times) - 1))]})
    print(json.dumps(out))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--threads", type=int, default=os.cpu_count())
    p.add_argument("--only", default="", help="cases whose name holds this text (default: all but the chain)")
    p.add_argument("--pauses", default="0,0.5,2,20", help="sleeps before each run, ms")
    p.add_argument("--runs", type=int, default=200)
    p.add_argument("--pairs", type=int, default=2, help="processes per runtime, alternating")
    p.add_argument("--worker", choices=["ort", "velk"], help=argparse.SUPPRESS)
    a = p.parse_args()
    pauses = [float(x) for x in a.pauses.split(",")]
    only = a.only
    if a.worker:
        worker(a.worker, a.threads, only, pauses, a.runs)
        return
    env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(a.threads))
    got = {"ort": [], "velk": []}
    for k in range(a.pairs):
        for rt in (("ort", "velk") if k % 2 == 0 else ("velk", "ort")):
            res = subprocess.run([sys.executable, __file__, "--worker", rt, "--threads", str(a.threads),
                                  "--only", only, "--pauses", a.pauses, "--runs", str(a.runs)],
                                 env=env, check=True, capture_output=True, text=True).stdout
            got[rt].append([r for r in json.loads(res.strip().splitlines()[-1]) if "chained" not in r["case"]])
    print(f"threads {a.threads}, {a.runs} runs per pause, {a.pairs} processes per runtime (median of medians)")
    print(f"{'case':40} {'pause ms':>8} {'ort med':>8} {'ort p90':>8} {'velk med':>8} {'velk p90':>8} {'ratio':>6}")
    for i, row in enumerate(got["ort"][0]):
        o = [g[i] for g in got["ort"]]
        v = [g[i] for g in got["velk"]]
        om, op = statistics.median(x["median"] for x in o), statistics.median(x["p90"] for x in o)
        vm, vp = statistics.median(x["median"] for x in v), statistics.median(x["p90"] for x in v)
        print(f"{row['case']:40} {row['pause']:>8g} {om:>8.3f} {op:>8.3f} {vm:>8.3f} {vp:>8.3f} {om / vm:>6.2f}")


if __name__ == "__main__":
    main()
