"""scripts/check-layering: the real tree passes, a planted upward include fails."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layering"


def check(src):
    return subprocess.run([sys.executable, str(SCRIPT), str(src)], capture_output=True, text=True)


def test_the_tree_keeps_its_layers():
    r = check(ROOT / "src")
    assert r.returncode == 0, r.stdout + r.stderr


def test_planted_upward_and_crossing_includes_fail(tmp_path):
    files = {
        "support/ok.h": '#include "support/other.h"\n',
        "ostrel/ir/graph.h": '#include "support/ok.h"\n',
        "ostrel/ir/bad.cc": '#include "ostrel/session/session.h"\n',
        "ostrel/ir/bad_test.cc": '#include "ostrel/session/session.h"\n',
        "ostrel/session/run.cc": '#include "corvane/kv/pages.h"\n',
        # Above the CPU provider only its creation may be included, not its internals.
        "ostrel/session/build.cc": '#include "ostrel/ep_cpu/cpu_provider.h"\n'
                                   '#include "ostrel/ep_cpu/kernels/movement/movement.h"\n',
        "ostrel/eager/dispatch.cc": '#include "ostrel/ep_cpu/gemm/sgemm.h"\n',
        "velk/module.cc": '#include "ostrel/ep_cpu/cpu_provider.h"\n#include "ostrel/parallel/task_runtime/task_pool.h"\n',
        "ostrel/session/build_test.cc": '#include "ostrel/ep_cpu/kernels/movement/movement.h"\n',
        # The generation engine may use the runtime's lower layers...
        "corvane/kv/pages.cc": '#include "ostrel/ir/graph.h"\n#include "ostrel/onnx/decode.h"\n'
                               '#include "ostrel/loader/scan.h"\n#include "ostrel/memory/ledger.h"\n'
                               '#include "ostrel/tracer/span.h"\n',
        # ...and nothing above them.
        "corvane/engine/load/setup.cc": '#include "ostrel/session/session.h"\n#include "ostrel/ep_api/kernel.h"\n',
        "corvane/engine/load/setup_test.cc": '#include "ostrel/session/session.h"\n',
        # The engine's folders keep their order: the workflow uses islands and
        # adapters, never the other way round.
        "corvane/engine/workflow/turn.cc": '#include "corvane/engine/islands/islands.h"\n'
                                           '#include "corvane/engine/adapters/adapters.h"\n',
        "corvane/engine/islands/island_exec.cc": '#include "corvane/engine/workflow/interpreter.h"\n',
        # A metadata part may include the parts below it, never one above.
        "corvane/metadata/schema/records.cc": '#include "corvane/metadata/document/reader.h"\n'
                                              '#include "corvane/metadata/validate/validation.h"\n',
    }
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    r = check(tmp_path)
    assert r.returncode == 1
    only = "the generation engine may use only ostrel/ir, ostrel/onnx, ostrel/loader, ostrel/memory, ostrel/tracer"
    internal = "an internal of the CPU provider; above the provider only ostrel/ep_cpu/cpu_provider.h may be included"
    assert r.stdout.splitlines() == [
        "corvane/engine/islands/island_exec.cc:1: corvane/engine/islands (rank 16) includes "
        "corvane/engine/workflow/interpreter.h of corvane/engine/workflow (rank 20)",
        f"corvane/engine/load/setup.cc:1: corvane/engine/load includes ostrel/session/session.h of ostrel/session; "
        f"{only} of the runtime",
        f"corvane/engine/load/setup.cc:2: corvane/engine/load includes ostrel/ep_api/kernel.h of ostrel/ep_api; "
        f"{only} of the runtime",
        "corvane/metadata/schema/records.cc:2: corvane/metadata/schema (rank 10.2) includes "
        "corvane/metadata/validate/validation.h of corvane/metadata/validate (rank 10.5)",
        f"ostrel/eager/dispatch.cc:1: ostrel/eager includes ostrel/ep_cpu/gemm/sgemm.h, {internal}",
        "ostrel/ir/bad.cc:1: ostrel/ir (rank 1) includes ostrel/session/session.h of ostrel/session (rank 8)",
        f"ostrel/session/build.cc:2: ostrel/session includes ostrel/ep_cpu/kernels/movement/movement.h, {internal}",
        "ostrel/session/run.cc:1: ostrel/session (rank 8) includes corvane/kv/pages.h of corvane/kv (rank 11)",
    ]
