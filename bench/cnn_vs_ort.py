"""Convolutional networks through velk and onnxruntime, in the same run.

The networks come from tests/fixtures/cnn_models.py (random weights, batch
1, 224x224): ResNet-50, DenseNet-121 twice (its normalisations spelled as
Unsqueeze / Mul / Add, and as the BatchNormalization nodes that exporters
write), Inception v2 and ShuffleNet. Per thread count, one
process holds both runtimes and alternates blocks of runs between them
(with more than one thread, after a pause before each block, so that
neither pool's spinning workers meet the other's); the figures are medians
over the blocks and, with --repeats, over such processes. The ratio is onnxruntime time / velk time
(above 1: velk is faster). Before timing, velk's output must equal
onnxruntime's within 1e-4 of the largest output magnitude.

Peak RSS (VmHWM) per network and runtime is measured in fresh processes of
its own (session, first run and three more), alternated --starts times;
"over import" subtracts the RSS after importing the runtime.

    PYTHONPATH=build/python .venv/bin/python bench/cnn_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/cnn_vs_ort.py --models resnet50 --threads 1
    PYTHONPATH=build/python .venv/bin/python bench/cnn_vs_ort.py --profile --threads 1   # per op type

With --hide-avx512 both runtimes run as on a host without AVX-512: every
worker process preloads bench/hide_avx512.c (built here with cc), which makes
CPUID fault and answers without the AVX-512 features, and GLIBC_TUNABLES keeps
the C library's own routines off them. The cores stay the same, so this is
each runtime's AVX2 code on an AVX-512 host's cores and memory, not a
measurement of an AVX2-only machine.
"""
import argparse
import collections
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
from cnn_models import KINDS, make_cnn  # noqa: E402
from encoder_vs_ort import status_kib  # noqa: E402

REL_TOL = 1e-4


def feeds(image):
    return {"x": np.random.default_rng(1).standard_normal((1, 3, image, image)).astype(np.float32)}


def ort_session(path, threads, profile=False):
    import onnxruntime as ort

    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    if profile:
        opts.enable_profiling = True
        opts.profile_file_prefix = os.path.join(tempfile.gettempdir(), f"cnn_vs_ort_{os.getpid()}")
    return ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])


def time_block(fn, x, reps, pause):
    if pause:
        # onnxruntime 1.29's workers spin for about 45 ms after a run (their
        # CPU time measured over an idle spell): after 50 ms some still spun
        # beside the next block of the other runtime.
        time.sleep(0.2)
    t0 = time.perf_counter()
    for _ in range(reps):
        fn(None, x)
    return (time.perf_counter() - t0) / reps


def steady_worker(paths, image, threads, rounds):
    import velk

    x = feeds(image)
    out = {}
    for kind, path in paths.items():
        ref = ort_session(path, threads)
        ours = velk.InferenceSession(path)
        want = ref.run(None, x)[0]
        got = ours.run(None, x)[0]
        rel = float(np.max(np.abs(got - want)) / np.max(np.abs(want)))
        if not rel <= REL_TOL:
            raise SystemExit(f"{kind}: velk differs from onnxruntime by {rel:.2e} of the largest output")
        for _ in range(2):
            ref.run(None, x)
            ours.run(None, x)
        reps = 3 if threads == 1 else 5
        times = {"ort": [], "velk": []}
        for _ in range(rounds):
            times["ort"].append(time_block(ref.run, x, reps, threads > 1))
            times["velk"].append(time_block(ours.run, x, reps, threads > 1))
        out[kind] = {"ort_ms": statistics.median(times["ort"]) * 1e3,
                     "velk_ms": statistics.median(times["velk"]) * 1e3, "rel_diff": rel}
        del ref, ours
    print(json.dumps(out))


def rss_worker(path, image, threads, runtime):
    x = feeds(image)
    if runtime == "ort":
        import onnxruntime  # noqa: F401
    else:
        import velk
    base = status_kib("VmRSS")
    sess = ort_session(path, threads) if runtime == "ort" else velk.InferenceSession(path)
    for _ in range(4):
        sess.run(None, x)
    peak = status_kib("VmHWM")
    print(json.dumps({"peak_mib": peak / 1024, "over_import_mib": (peak - base) / 1024}))


def profile_worker(path, image, threads):
    """Per op type: milliseconds per run of each runtime (onnxruntime from
    its own profile, velk from CORVANE_PROFILE_OPS on standard error)."""
    import velk

    x = feeds(image)
    runs = 5
    ref = ort_session(path, threads, profile=True)
    for _ in range(runs + 1):
        ref.run(None, x)
    ort_ms = collections.Counter()
    profile = ref.end_profiling()
    with open(profile) as f:
        events = [e for e in json.load(f) if e.get("cat") == "Node" and e["name"].endswith("_kernel_time")]
    os.remove(profile)
    for e in events[len(events) // (runs + 1):]:
        ort_ms[e["args"]["op_name"]] += e["dur"] / 1e3 / runs
    print(json.dumps({"ort": ort_ms}))
    sys.stdout.flush()
    ours = velk.InferenceSession(path)
    for _ in range(runs + 1):  # the parent skips the first run's profile
        ours.run(None, x)


HIDE_AVX512_TUNABLES = "glibc.cpu.hwcaps=-AVX512F,-AVX512VL,-AVX512BW,-AVX512DQ,-AVX512CD"


def hide_avx512_env(env, tmp):
    """The environment that hides AVX-512 from a worker (see the module's
    text); stops with the shim's own message where CPUID cannot fault."""
    shim = os.path.join(tmp, "hide_avx512.so")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hide_avx512.c")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim, source], check=True)
    preload = " ".join(p for p in (shim, env.get("LD_PRELOAD", "")) if p)
    tunables = ":".join(t for t in (env.get("GLIBC_TUNABLES", ""), HIDE_AVX512_TUNABLES) if t)
    out = dict(env, LD_PRELOAD=preload, GLIBC_TUNABLES=tunables)
    probe = subprocess.run([sys.executable, "-c", "pass"], env=out, capture_output=True, text=True)
    if probe.returncode != 0:
        raise SystemExit(probe.stderr.strip() or f"--hide-avx512: a probe process failed ({probe.returncode})")
    return out


def run_worker(args, env):
    # numpy's own BLAS threads would spin beside both runtimes.
    env = dict(env, OPENBLAS_NUM_THREADS="1")
    res = subprocess.run([sys.executable, os.path.abspath(__file__)] + args, env=env, check=True,
                         capture_output=True, text=True)
    return res


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", default=",".join(KINDS), help="comma-separated: " + ", ".join(KINDS))
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and 8)")
    parser.add_argument("--image", type=int, default=224)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeats", type=int, default=1, help="processes per thread count")
    parser.add_argument("--starts", type=int, default=2, help="fresh processes per runtime for peak RSS (0: none)")
    parser.add_argument("--profile", action="store_true", help="per op type times instead of the table")
    parser.add_argument("--hide-avx512", action="store_true",
                        help="both runtimes as on a host without AVX-512 (CPUID faulting; see above)")
    parser.add_argument("--worker", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        kind = args.worker[0]
        if kind == "steady":
            steady_worker(json.loads(args.worker[1]), args.image, int(args.worker[2]), args.rounds)
        elif kind == "rss":
            rss_worker(args.worker[1], args.image, int(args.worker[2]), args.worker[3])
        else:
            profile_worker(args.worker[1], args.image, int(args.worker[2]))
        return
    counts = args.threads or [1, 8]
    kinds = args.models.split(",")
    with tempfile.TemporaryDirectory() as tmp:
        base_env = hide_avx512_env(os.environ, tmp) if args.hide_avx512 else os.environ
        if args.hide_avx512:
            print("AVX-512 hidden from both runtimes (CPUID faulting, GLIBC_TUNABLES)")
        paths = {}
        for kind in kinds:
            paths[kind] = os.path.join(tmp, kind + ".onnx")
            make_cnn(kind, paths[kind], image=args.image)
        if args.profile:
            for kind in kinds:
                for t in counts:
                    env = dict(base_env, CORVANE_CPU_TASK_THREADS=str(t), CORVANE_PROFILE_OPS="1")
                    res = run_worker(["--image", str(args.image), "--worker", "profile", paths[kind], str(t)], env)
                    ort_ms = json.loads(res.stdout.strip().splitlines()[-1])["ort"]
                    velk_ms = collections.Counter()
                    block = -1
                    for line in res.stderr.splitlines():
                        parts = line.replace("[corvane-profile] ", "").split(",")
                        if not line.startswith("[corvane-profile] ") or len(parts) != 4:
                            continue
                        if parts[0] == "op_type":
                            block += 1
                        elif block >= 1:
                            velk_ms[parts[0]] += float(parts[1]) / 5
                    print(f"== {kind}, {t} thread(s): ms per run by op type")
                    print(f"{'op type':24} {'onnxruntime':>12} {'velk':>10}")
                    for op in sorted(set(ort_ms) | set(velk_ms), key=lambda o: -max(ort_ms.get(o, 0), velk_ms[o])):
                        print(f"{op:24} {ort_ms.get(op, 0.0):12.3f} {velk_ms[op]:10.3f}")
                    print(f"{'total':24} {sum(ort_ms.values()):12.3f} {sum(velk_ms.values()):10.3f}")
            return
        print(f"{'network':14} {'threads':>7} {'onnxruntime ms':>15} {'velk ms':>9} {'ratio':>6} {'rel diff':>9}")
        for t in counts:
            env = dict(base_env, CORVANE_CPU_TASK_THREADS=str(t))
            per = [json.loads(run_worker(["--image", str(args.image), "--rounds", str(args.rounds), "--worker",
                                          "steady", json.dumps(paths), str(t)], env).stdout.strip().splitlines()[-1])
                   for _ in range(args.repeats)]
            for kind in kinds:
                o = statistics.median(p[kind]["ort_ms"] for p in per)
                v = statistics.median(p[kind]["velk_ms"] for p in per)
                print(f"{kind:14} {t:>7} {o:15.2f} {v:9.2f} {o / v:6.2f} {per[0][kind]['rel_diff']:9.1e}")
                sys.stdout.flush()
        if args.starts:
            t = max(counts)
            env = dict(base_env, CORVANE_CPU_TASK_THREADS=str(t))
            print(f"\npeak RSS MiB ({t} threads)  onnxruntime   velk  (over import: onnxruntime   velk)")
            for kind in kinds:
                got = {"ort": [], "velk": []}
                for _ in range(args.starts):
                    for rt in ("ort", "velk"):
                        res = run_worker(["--image", str(args.image), "--worker", "rss", paths[kind], str(t), rt], env)
                        got[rt].append(json.loads(res.stdout.strip().splitlines()[-1]))
                med = {rt: {k: statistics.median(s[k] for s in v) for k in v[0]} for rt, v in got.items()}
                print(f"{kind:26} {med['ort']['peak_mib']:12.0f} {med['velk']['peak_mib']:6.0f} "
                      f"{med['ort']['over_import_mib']:25.0f} {med['velk']['over_import_mib']:6.0f}")


if __name__ == "__main__":
    main()
