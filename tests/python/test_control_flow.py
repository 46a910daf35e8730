"""Loop and Scan models built with the onnx package: velk against
onnxruntime on the same model and feed, and velk's own messages for what
it refuses."""
import os
import subprocess
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto as TP
from onnx import helper

import velk

F = np.float32


def vi(name, elem, shape=None):
    return helper.make_tensor_value_info(name, elem, shape)


def model(nodes, inputs, outputs, opset=17, initializers=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]).SerializeToString()


def same_as_ort(m, feed):
    expected = ort.InferenceSession(m).run(None, feed)
    got = velk.InferenceSession(m).run(None, feed)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g.dtype == e.dtype and g.shape == e.shape
        np.testing.assert_array_equal(g, e)
    return got


# --- Loop -------------------------------------------------------------------


def growing_loop(m_input=True, cond_input=True, limit=100.0):
    """Carried: acc grows by one element per iteration (concat of the
    iteration number), s sums it; scan output: 2 * i. cond_out = s < limit."""
    body = helper.make_graph(
        [
            helper.make_node("Cast", ["i"], ["fi"], to=TP.FLOAT),
            helper.make_node("Unsqueeze", ["fi", "ax"], ["fi1"]),
            helper.make_node("Concat", ["acc", "fi1"], ["acc2"], axis=0),
            helper.make_node("Add", ["s", "fi"], ["s2"]),
            helper.make_node("Mul", ["fi", "two"], ["sc"]),
            helper.make_node("Less", ["s2", "lim"], ["c2"]),
        ],
        "body",
        [vi("i", TP.INT64, []), vi("c", TP.BOOL, []), vi("acc", TP.FLOAT, [None]), vi("s", TP.FLOAT, [])],
        [vi("c2", TP.BOOL, []), vi("acc2", TP.FLOAT, [None]), vi("s2", TP.FLOAT, []), vi("sc", TP.FLOAT, [])],
        [helper.make_tensor("ax", TP.INT64, [1], [0]), helper.make_tensor("two", TP.FLOAT, [], [2.0])],
    )
    node = helper.make_node(
        "Loop", ["M" if m_input else "", "cond" if cond_input else "", "a0", "s0"], ["af", "sf", "scans"], body=body
    )
    inputs = [vi("a0", TP.FLOAT, [None]), vi("s0", TP.FLOAT, [])]
    if m_input:
        inputs.append(vi("M", TP.INT64, []))
    if cond_input:
        inputs.append(vi("cond", TP.BOOL, []))
    lim = helper.make_tensor("lim", TP.FLOAT, [], [limit])
    return model([node], inputs, [vi("af", TP.FLOAT), vi("sf", TP.FLOAT), vi("scans", TP.FLOAT)],
                 initializers=[lim])


@pytest.mark.parametrize(
    "m_input, cond_input, m, cond, limit, trips",
    [
        (True, False, 5, None, 100.0, 5),  # M only
        (True, False, 9, None, 10.0, 5),  # M only, the body's condition stops it first
        (False, True, None, True, 10.0, 5),  # cond only
        (True, True, 3, True, 100.0, 3),  # both
        (True, True, 3, False, 100.0, 0),  # both, false on entry
        (False, False, None, None, 20.0, 7),  # neither: only cond_out stops it
        (True, True, 0, True, 100.0, 0),  # M = 0
        (True, True, -4, True, 100.0, 0),  # negative M
    ],
)
def test_loop_trip_forms(m_input, cond_input, m, cond, limit, trips):
    feed = {"a0": np.array([-1.0], F), "s0": np.array(0.0, F)}
    if m_input:
        feed["M"] = np.array(m, np.int64)
    if cond_input:
        feed["cond"] = np.array(cond)
    af, sf, scans = same_as_ort(growing_loop(m_input, cond_input, limit), feed)
    assert af.shape == (1 + trips,) and scans.shape == (trips,)


def test_loop_with_huge_m_stops_on_condition_without_reserving_for_m():
    feed = {"a0": np.zeros(1, F), "s0": np.array(0.0, F), "M": np.array(2**62, np.int64), "cond": np.array(True)}
    af, _, scans = velk.InferenceSession(growing_loop(limit=3.0)).run(None, feed)
    assert af.tolist() == [0, 0, 1, 2] and scans.tolist() == [0, 2, 4]


def test_loop_body_reads_outer_values_and_keeps_matrix_scan_outputs():
    body = helper.make_graph(
        [helper.make_node("Add", ["v", "w"], ["v2"]), helper.make_node("Identity", ["v2"], ["row"]),
         helper.make_node("Identity", ["c"], ["c2"])],
        "body",
        [vi("i", TP.INT64, []), vi("c", TP.BOOL, []), vi("v", TP.FLOAT, [2, 3])],
        [vi("c2", TP.BOOL, []), vi("v2", TP.FLOAT, [2, 3]), vi("row", TP.FLOAT, [2, 3])],
    )
    m = model(
        [helper.make_node("Relu", ["x"], ["w"]), helper.make_node("Loop", ["M", "", "v0"], ["vf", "rows"], body=body)],
        [vi("x", TP.FLOAT, [2, 3]), vi("M", TP.INT64, []), vi("v0", TP.FLOAT, [2, 3])],
        [vi("vf", TP.FLOAT), vi("rows", TP.FLOAT)],
    )
    x = np.arange(6, dtype=F).reshape(2, 3) - 2
    vf, rows = same_as_ort(m, {"x": x, "M": np.array(4, np.int64), "v0": np.ones((2, 3), F)})
    assert rows.shape == (4, 2, 3)
    # Zero trips: the scan output keeps the body's element shape.
    _, rows = same_as_ort(m, {"x": x, "M": np.array(0, np.int64), "v0": np.ones((2, 3), F)})
    assert rows.shape == (0, 2, 3)


def test_loop_specialisations_stay_bounded_over_a_thousand_growing_iterations():
    feed = {"a0": np.zeros(1, F), "s0": np.array(0.0, F), "M": np.array(1000, np.int64), "cond": np.array(True)}
    af, sf, scans = velk.InferenceSession(growing_loop(limit=1e9)).run(None, feed)
    assert af.shape == (1001,) and af[-1] == 999 and scans[-1] == 1998


def loop_with(m_type=TP.INT64, carried_in="v0", body_out_type=TP.FLOAT):
    body = helper.make_graph(
        [helper.make_node("Cast", ["v"], ["v2"], to=body_out_type), helper.make_node("Identity", ["c"], ["c2"])],
        "body",
        [vi("i", TP.INT64, []), vi("c", TP.BOOL, []), vi("v", TP.FLOAT, [2])],
        [vi("c2", TP.BOOL, []), vi("v2", body_out_type, [2])],
    )
    return model(
        [helper.make_node("Loop", ["M", "", carried_in], ["vf"], body=body)],
        [vi("M", m_type), vi("v0", TP.FLOAT, [2])],
        [vi("vf", TP.FLOAT)],
    )


@pytest.mark.parametrize(
    "m, m_value, exc, message",
    [
        (loop_with(m_type=TP.INT32), np.array(2, np.int32), ValueError,
         "input Loop M: dtype mismatch (expected Int64, got Int32)"),
        (loop_with(), np.array([2, 3], np.int64), RuntimeError,
         "control-flow op Loop: 'M' must be an INT64 scalar or single-element tensor, got shape [2]"),
        (loop_with(body_out_type=TP.INT64), np.array(2, np.int64), RuntimeError,
         "control-flow op Loop: loop-carried output 0 has dtype Int64, but its initial value has dtype Float32"),
    ],
)
def test_loop_refusals(m, m_value, exc, message):
    sess = velk.InferenceSession(m)
    with pytest.raises(exc) as info:
        sess.run(None, {"M": m_value, "v0": np.ones(2, F)})
    assert str(info.value) == message


def test_loop_shape_one_m_is_accepted():
    out = velk.InferenceSession(loop_with()).run(None, {"M": np.array([3], np.int64), "v0": np.ones(2, F)})
    assert out[0].tolist() == [1, 1]


# --- Scan -------------------------------------------------------------------


def scan_model(n_scan=2, in_axes=None, in_dirs=None, out_axes=None, out_dirs=None, x_shape=(4, 3), y_shape=(4, 3)):
    """State s (shape [3]) accumulates x_t * y_t; scan outputs the running s
    and x_t - y_t."""
    body = helper.make_graph(
        [
            helper.make_node("Mul", ["xt", "yt"], ["p"]),
            helper.make_node("Add", ["s", "p"], ["s2"]),
            helper.make_node("Sub", ["xt", "yt"], ["d"]),
            helper.make_node("Identity", ["s2"], ["run"]),
        ],
        "body",
        [vi("s", TP.FLOAT, [3]), vi("xt", TP.FLOAT, [3]), vi("yt", TP.FLOAT, [3])],
        [vi("s2", TP.FLOAT, [3]), vi("run", TP.FLOAT, [3]), vi("d", TP.FLOAT, [3])],
    )
    attrs = {"num_scan_inputs": n_scan}
    for name, value in [("scan_input_axes", in_axes), ("scan_input_directions", in_dirs),
                        ("scan_output_axes", out_axes), ("scan_output_directions", out_dirs)]:
        if value is not None:
            attrs[name] = value
    return model(
        [helper.make_node("Scan", ["s0", "x", "y"], ["sf", "runs", "diffs"], body=body, **attrs)],
        [vi("s0", TP.FLOAT, [3]), vi("x", TP.FLOAT, list(x_shape)), vi("y", TP.FLOAT, list(y_shape))],
        [vi("sf", TP.FLOAT), vi("runs", TP.FLOAT), vi("diffs", TP.FLOAT)],
    )


RNG = np.random.default_rng(3)


@pytest.mark.parametrize(
    "attrs, x_shape, y_shape",
    [
        ({}, (4, 3), (4, 3)),
        ({"in_axes": [1, -1], "out_axes": [1, -1]}, (3, 4), (3, 4)),
        ({"in_axes": [0, 1], "in_dirs": [1, 0]}, (4, 3), (3, 4)),
        ({"out_dirs": [1, 0], "out_axes": [0, 1]}, (4, 3), (4, 3)),
        ({"in_dirs": [1, 1], "out_dirs": [0, 1], "out_axes": [-2, -1]}, (5, 3), (5, 3)),
    ],
)
def test_scan_axes_and_directions(attrs, x_shape, y_shape):
    m = scan_model(**attrs, x_shape=x_shape, y_shape=y_shape)
    feed = {"s0": np.zeros(3, F), "x": RNG.standard_normal(x_shape).astype(F),
            "y": RNG.standard_normal(y_shape).astype(F)}
    same_as_ort(m, feed)


def test_scan_opset8_batched_form():
    body = helper.make_graph(
        [helper.make_node("Add", ["s", "xt"], ["s2"]), helper.make_node("Identity", ["s2"], ["run"])],
        "body",
        [vi("s", TP.FLOAT, [2]), vi("xt", TP.FLOAT, [2])],
        [vi("s2", TP.FLOAT, [2]), vi("run", TP.FLOAT, [2])],
    )
    for directions, lens in (([0], None), ([1], None), ([0], [4, 2, 1]), ([1], [1, 4, 3])):
        m = model(
            [helper.make_node("Scan", ["lens" if lens else "", "s0", "x"], ["sf", "runs"], body=body,
                              num_scan_inputs=1, directions=directions)],
            ([vi("lens", TP.INT64, [3])] if lens else []) + [vi("s0", TP.FLOAT, [3, 2]), vi("x", TP.FLOAT, [3, 4, 2])],
            [vi("sf", TP.FLOAT), vi("runs", TP.FLOAT)],
            opset=8,
        )
        feed = {"s0": RNG.standard_normal((3, 2)).astype(F), "x": RNG.standard_normal((3, 4, 2)).astype(F)}
        if lens:
            # Shorter sequences stop early; their rows past the end are zeros.
            feed["lens"] = np.array(lens, np.int64)
        sf, runs = same_as_ort(m, feed)
        assert runs.shape == (3, 4, 2)


@pytest.mark.parametrize(
    "attrs, x_shape, y_shape, message",
    [
        ({}, (4, 3), (5, 3),
         "control-flow op Scan: scan input 1 has scan-axis length 5, but the first scan input has 4; all scan inputs "
         "must agree"),
        ({"in_dirs": [0, 2]}, (4, 3), (4, 3),
         "control-flow op Scan: scan_input_directions[1] must be 0 (forward) or 1 (reverse), got 2"),
        ({"out_dirs": [-1, 0]}, (4, 3), (4, 3),
         "control-flow op Scan: scan_output_directions[0] must be 0 (forward) or 1 (reverse), got -1"),
        ({"in_axes": [0, 2]}, (4, 3), (4, 3),
         "control-flow op Scan: scan_input_axes[1]=2 is out of range for input rank 2"),
        ({"in_axes": [-3, 0]}, (4, 3), (4, 3),
         "control-flow op Scan: scan_input_axes[0]=-3 is out of range for input rank 2"),
        ({"out_axes": [0, 2]}, (4, 3), (4, 3),
         "control-flow op Scan: scan_output_axes[1]=2 is out of range for output rank 2"),
        ({"in_axes": [0]}, (4, 3), (4, 3),
         "control-flow op Scan: attribute 'scan_input_axes' has 1 value(s), expected 2"),
    ],
)
def test_scan_refusals(attrs, x_shape, y_shape, message):
    sess = velk.InferenceSession(scan_model(**attrs, x_shape=(None, None), y_shape=(None, None)))
    feed = {"s0": np.zeros(3, F), "x": np.ones(x_shape, F), "y": np.ones(y_shape, F)}
    with pytest.raises(RuntimeError) as info:
        sess.run(None, feed)
    assert str(info.value) == message


def test_scan_of_length_zero_keeps_its_states_and_empty_outputs():
    # (onnxruntime refuses a zero-length scan axis outright.)
    s0 = np.array([1, 2, 3], F)
    sess = velk.InferenceSession(scan_model(x_shape=(None, 3), y_shape=(None, 3)))
    sf, runs, diffs = sess.run(None, {"s0": s0, "x": np.ones((0, 3), F), "y": np.ones((0, 3), F)})
    assert sf.tolist() == s0.tolist() and runs.shape == (0, 3) and diffs.shape == (0, 3)


def test_scan_body_with_too_few_formal_inputs_is_refused_before_running():
    proto = onnx.load_from_string(scan_model())
    proto.graph.node[0].input.insert(0, "s0")
    with pytest.raises(RuntimeError) as info:
        velk.InferenceSession(proto.SerializeToString()).run(
            None, {"s0": np.zeros(3, F), "x": np.ones((4, 3), F), "y": np.ones((4, 3), F)})
    assert str(info.value) == "control-flow op Scan: body declares 3 formal input(s), expected 4"


def test_scan_state_that_changes_shape_is_refused():
    body = helper.make_graph(
        [helper.make_node("Concat", ["s", "xt"], ["s2"], axis=0), helper.make_node("Identity", ["xt"], ["o"])],
        "body",
        [vi("s", TP.FLOAT, [None]), vi("xt", TP.FLOAT, [1])],
        [vi("s2", TP.FLOAT, [None]), vi("o", TP.FLOAT, [1])],
    )
    m = model(
        [helper.make_node("Scan", ["s0", "x"], ["sf", "os"], body=body, num_scan_inputs=1)],
        [vi("s0", TP.FLOAT, [1]), vi("x", TP.FLOAT, [3, 1])],
        [vi("sf", TP.FLOAT), vi("os", TP.FLOAT)],
    )
    with pytest.raises(RuntimeError) as info:
        velk.InferenceSession(m).run(None, {"s0": np.zeros(1, F), "x": np.ones((3, 1), F)})
    assert str(info.value) == "control-flow op Scan: state output 0 shape mismatch: expected [1], got [2]"


# --- Nesting ------------------------------------------------------------------


def test_loop_nested_in_scan_reads_the_outermost_graph():
    """Each scan step runs a Loop of k trips that adds the outer-graph value
    `bias` and the scan slice to a carried vector."""
    loop_body = helper.make_graph(
        [
            helper.make_node("Add", ["v", "xt"], ["v1"]),
            helper.make_node("Add", ["v1", "bias"], ["v2"]),
            helper.make_node("Identity", ["c"], ["c2"]),
        ],
        "loop_body",
        [vi("i", TP.INT64, []), vi("c", TP.BOOL, []), vi("v", TP.FLOAT, [2])],
        [vi("c2", TP.BOOL, []), vi("v2", TP.FLOAT, [2])],
    )
    scan_body = helper.make_graph(
        [
            helper.make_node("Loop", ["k", "", "s"], ["s2"], body=loop_body),
            helper.make_node("Identity", ["s2"], ["o"]),
        ],
        "scan_body",
        [vi("s", TP.FLOAT, [2]), vi("xt", TP.FLOAT, [2])],
        [vi("s2", TP.FLOAT, [2]), vi("o", TP.FLOAT, [2])],
    )
    m = model(
        [helper.make_node("Neg", ["b"], ["bias"]),
         helper.make_node("Scan", ["s0", "x"], ["sf", "os"], body=scan_body, num_scan_inputs=1)],
        [vi("b", TP.FLOAT, [2]), vi("k", TP.INT64, []), vi("s0", TP.FLOAT, [2]), vi("x", TP.FLOAT, [3, 2])],
        [vi("sf", TP.FLOAT), vi("os", TP.FLOAT)],
    )
    feed = {"b": np.array([0.5, -1.0], F), "k": np.array(3, np.int64), "s0": np.zeros(2, F),
            "x": np.arange(6, dtype=F).reshape(3, 2)}
    same_as_ort(m, feed)


def test_a_sequence_carried_through_a_loop_is_refused_by_name():
    body = helper.make_graph(
        [helper.make_node("SequenceInsert", ["s", "x"], ["s2"]), helper.make_node("Identity", ["c"], ["c2"])],
        "body",
        [vi("i", TP.INT64, []), vi("c", TP.BOOL, []), helper.make_tensor_sequence_value_info("s", TP.FLOAT, None)],
        [vi("c2", TP.BOOL, []), helper.make_tensor_sequence_value_info("s2", TP.FLOAT, None)],
    )
    m = model(
        [helper.make_node("SequenceEmpty", [], ["e"]), helper.make_node("Loop", ["M", "", "e"], ["sf"], body=body),
         helper.make_node("ConcatFromSequence", ["sf"], ["out"], axis=0)],
        [vi("M", TP.INT64, []), vi("x", TP.FLOAT, [2])],
        [vi("out", TP.FLOAT)],
    )
    with pytest.raises(RuntimeError) as info:
        velk.InferenceSession(m).run(None, {"M": np.array(3, np.int64), "x": np.ones(2, F)})
    assert str(info.value) == (
        "internal executor error: control-flow input e is a Sequence value where this control-flow path requires a "
        "tensor")


def test_loop_body_declaring_fixed_shapes_its_carried_value_outgrows():
    body = helper.make_graph(
        [helper.make_node("Concat", ["acc", "one"], ["acc2"], axis=0), helper.make_node("Neg", ["acc2"], ["n"]),
         helper.make_node("Identity", ["c"], ["c2"])],
        "body",
        [vi("i", TP.INT64, []), vi("c", TP.BOOL, []), vi("acc", TP.FLOAT, [1])],
        [vi("c2", TP.BOOL, []), vi("n", TP.FLOAT, [2])],
        [helper.make_tensor("one", TP.FLOAT, [1], [1.0])],
    )
    m = model([helper.make_node("Loop", ["M", "", "a0"], ["af"], body=body)],
              [vi("M", TP.INT64, []), vi("a0", TP.FLOAT, [1])], [vi("af", TP.FLOAT)])
    (af,) = same_as_ort(m, {"M": np.array(3, np.int64), "a0": np.array([5], F)})
    assert af.tolist() == [-5, -1, 1, -1]


# --- If ---------------------------------------------------------------------


FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
SMALL_DECODER = dict(layers=2, heads=2, width=64)


@pytest.mark.parametrize("tied,external", [(False, False), (True, False), (True, True)])
def test_if_branches_read_outer_weights_and_growing_past_values(tied, external, tmp_path):
    # Both branches read the outer weights and the past tensors; the steps
    # change the past length (a symbol) and switch branches, so that one
    # branch executor must serve every extent and the weights are shared.
    # Runs of one growing past replay the branch's decode memo and run its
    # steps from their records, which must give the twin's bits.
    # Tied: each branch reads the output projection through a Transpose of
    # the outer embedding, folded at build with the twin's bits. Outputs
    # handed out by earlier steps keep their values while the branch runs on.
    # External: the weights lie in a data file, so the branches share the
    # enclosing executor's, and the embedding serves as the folded
    # projection's transpose without a copy.
    sys.path.insert(0, FIXTURES)
    import merged_decoder as md

    shape = SMALL_DECODER
    merged = md.merged_model(ffn=128, vocab=1200, tied=tied, **shape)
    if external:
        path = str(tmp_path / "merged.onnx")
        onnx.save_model(onnx.load_from_string(merged), path, save_as_external_data=True,
                        all_tensors_to_one_file=True, location="merged.bin", size_threshold=1024)
        merged = path
    twin = velk.InferenceSession(md.twin_model(ffn=128, vocab=1200, tied=tied, **shape))
    session = velk.InferenceSession(merged)
    reference = ort.InferenceSession(merged)
    held = []
    for past in (0, 3, 4, 7, 8, 9, 10, 0, 5, 6, 7):
        feed = md.feeds(past, seq=1 if past else 3, **shape)
        got = session.run(None, feed)
        held.append((got, [g.copy() for g in got]))
        for g, e in zip(got, reference.run(None, feed)):
            assert g.shape == e.shape
            np.testing.assert_allclose(g, e, rtol=1e-4, atol=1e-4)
        if past:
            feed.pop("use_cache_branch")
            for g, e in zip(got, twin.run(None, feed)):
                np.testing.assert_array_equal(g, e)
    for got, copies in held:
        for g, c in zip(got, copies):
            np.testing.assert_array_equal(g, c)



def test_if_branches_transpose_an_outer_weight_once_at_build():
    # The merged decoder's branches each transpose the outer embedding for
    # the tied output projection; step for step, they execute no more
    # Transposes than the twin, whose top-level one is folded.
    script = (
        "import sys, velk\n"
        f"sys.path.insert(0, {FIXTURES!r})\n"
        "import merged_decoder as md\n"
        f"shape = {SMALL_DECODER!r}\n"
        "merged = sys.argv[1] == 'merged'\n"
        "build = md.merged_model if merged else md.twin_model\n"
        "s = velk.InferenceSession(build(ffn=128, vocab=1200, tied=True, **shape))\n"
        "for past in (3, 4):\n"
        "    s.run(None, md.feeds(past, with_flag=merged, **shape))\n")

    def transposes(kind):
        env = dict(os.environ, CORVANE_PROFILE_OPS="1")
        run = subprocess.run([sys.executable, "-c", script, kind], env=env, capture_output=True, text=True, check=True)
        lines = [line for line in run.stderr.splitlines() if line.startswith("[corvane-profile] Transpose,")]
        assert lines, run.stderr
        return sum(int(line.split(",")[-1]) for line in lines)

    assert transposes("merged") == transposes("twin")
