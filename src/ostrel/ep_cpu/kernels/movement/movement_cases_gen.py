"""Writes movement_cases.inl: expected results of the movement operators,
computed with numpy over int32 ramps (element i holds i + 1). Run from the
repository root:

    .venv/bin/python src/ostrel/ep_cpu/kernels/movement/movement_cases_gen.py
"""
import pathlib

import numpy as np

OUT = pathlib.Path(__file__).with_name("movement_cases.inl")
I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def u64s(values):
    return "{" + ", ".join(str(int(v)) for v in values) + "}"


def i64s(values):
    return "{" + ", ".join(f"int64_t{{{int(v)}}}" if int(v) != I64_MIN else "INT64_MIN" for v in values) + "}"


def i32s(values):
    return "{" + ", ".join(str(int(v)) for v in np.asarray(values).reshape(-1)) + "}"


def ramp(shape):
    return (np.arange(int(np.prod(shape, dtype=np.int64))) + 1).astype(np.int32).reshape(shape)


def transpose_cases():
    cases = [((), None), ((5,), None), ((2, 3), None), ((2, 3, 4), None), ((2, 3, 4), (0, 2, 1)),
             ((2, 3, 4), (1, 0, 2)), ((2, 3, 4), (2, 0, 1)), ((1, 1, 5), (2, 0, 1)),
             ((2, 1, 3), (2, 1, 0)), ((2, 3, 4, 5), (1, 0, 3, 2)), ((2, 3, 4, 5), (2, 3, 0, 1)),
             ((2, 3, 4, 5), (3, 1, 2, 0)), ((2, 0, 3), (2, 0, 1)), ((3, 1, 2, 1, 4), (4, 2, 0, 3, 1)),
             ((2, 2, 2, 2, 2, 2), (5, 3, 1, 4, 2, 0))]
    rows = []
    for shape, perm in cases:
        x = ramp(shape)
        y = np.transpose(x, perm)
        has = "true" if perm is not None else "false"
        rows.append(f"    {{{u64s(shape)}, {has}, {i64s(perm or ())}, {u64s(y.shape)}, {i32s(y)}}},")
    return rows


def slice_cases():
    # (shape, starts, ends, axes or None, steps or None)
    cases = [
        ((10,), [2], [7], None, [2]),
        ((10,), [-1], [I64_MIN], None, [-1]),
        ((10,), [8], [2], None, [1]),
        ((10,), [-100], [100], None, None),
        ((5,), [-1], [-1000], None, [-1]),
        ((5,), [1], [1], None, None),
        ((0,), [0], [-1], None, [-1]),
        ((3, 4, 5), [1], [3], [-1], None),
        ((3, 4, 5), [0, 1], [2, 3], None, None),
        ((3, 4, 5), [3, 0], [0, 5], [1, 2], [-2, 2]),
        ((3, 4, 5), [0, I64_MAX], [I64_MAX, 0], [0, 2], [I64_MAX, -3]),
        ((3, 4, 5), [-1, -2, -3], [I64_MIN, I64_MIN, -5], [0, 1, 2], [-1, -1, -1]),
        ((3, 4, 5), [0, 1], [3, 4], [1, 1], None),  # a later entry for the same axis wins
        ((2, 3), [0], [2], [0], None),
    ]
    rows = []
    for shape, starts, ends, axes, steps in cases:
        x = ramp(shape)
        ax = axes if axes is not None else list(range(len(starts)))
        st = steps if steps is not None else [1] * len(ax)
        index = [slice(None)] * len(shape)
        for s, e, a, p in zip(starts, ends, ax, st):
            index[a] = slice(s, e, p)
        y = x[tuple(index)]
        rows.append(
            f"    {{{u64s(shape)}, {i64s(starts)}, {i64s(ends)}, {'true' if axes is not None else 'false'}, "
            f"{i64s(axes or [])}, {'true' if steps is not None else 'false'}, {i64s(steps or [])}, "
            f"{u64s(y.shape)}, {i32s(y)}}},")
    return rows


def gather_cases():
    cases = [((5,), [4, 0, -1], (3,), 0), ((2, 3), [2, 0], (2,), -1), ((2, 3), [1], (), 0),
             ((2, 3), [-3, 2], (2,), 1), ((3, 2, 2), [[0, 2], [1, 1]], (2, 2), 0), ((3, 2, 2), [1, 0], (2,), 2),
             ((2, 3, 4), [[-1, 0, 1]], (1, 3), 1), ((4, 2), [], (0,), 0), ((0, 3), [0], (1,), 1)]
    rows = []
    for shape, idx, idx_shape, axis in cases:
        x = ramp(shape)
        i = np.array(idx, dtype=np.int64).reshape(idx_shape)
        y = np.take(x, i, axis=axis)
        rows.append(f"    {{{u64s(shape)}, {i64s(i.reshape(-1))}, {u64s(idx_shape)}, {axis}, {u64s(y.shape)}, {i32s(y)}}},")
    return rows


def gather_elements_cases():
    cases = [((2, 2), [[0, 0], [1, 0]], 1), ((3, 3), [[1, 2, 0], [2, 0, 0]], 0), ((2, 3), [[-1], [0]], -1),
             ((2, 2), [[0, 1, 0, 1], [1, 1, 0, 0]], 1), ((2, 3, 2), [[[1, 0]], [[0, 1]]], 1),
             ((2, 3, 4), [[[3, -1, 0], [-4, 2, 1]], [[0, 0, -2], [1, 3, -3]]], -1)]
    rows = []
    for shape, idx, axis in cases:
        x = ramp(shape)
        i = np.array(idx, dtype=np.int64)
        # Only the leading part of data that indices covers off the axis takes part.
        x = x[tuple(slice(None) if d == axis % x.ndim else slice(0, i.shape[d]) for d in range(x.ndim))]
        y = np.take_along_axis(x, np.where(i < 0, i + shape[axis], i), axis=axis)
        rows.append(f"    {{{u64s(shape)}, {i64s(i.reshape(-1))}, {u64s(i.shape)}, {axis}, {i32s(y)}}},")
    return rows


def expand_cases():
    cases = [((3, 1), (2, 3, 4)), ((), (2, 2)), ((1,), (3,)), ((2, 1, 3), (2, 4, 3)), ((4,), (2, 4)),
             ((1, 1), (0, 5)), ((2, 3), (2, 3)), ((1, 2, 1, 2, 2), (1, 2, 2, 2, 2))]
    return [f"    {{{u64s(a)}, {u64s(b)}, {i32s(np.broadcast_to(ramp(a), b))}}}," for a, b in cases]


def tile_cases():
    cases = [((2, 3), (2, 1)), ((2, 3), (1, 3)), ((3,), (0,)), ((), ()), ((2, 1, 2), (1, 3, 2)), ((0, 2), (3, 2))]
    rows = []
    for shape, reps in cases:
        y = np.tile(ramp(shape), reps) if shape else ramp(shape)
        rows.append(f"    {{{u64s(shape)}, {i64s(reps)}, {u64s(y.shape)}, {i32s(y)}}},")
    return rows


def concat_cases():
    cases = [([(2, 3), (1, 3)], 0), ([(2, 3), (2, 1), (2, 0), (2, 2)], 1), ([(2, 2, 2), (2, 1, 2)], -2),
             ([(3,), (0,), (2,)], 0), ([(0, 2), (0, 3)], 1), ([(1, 2, 3)], 2)]
    rows = []
    for shapes, axis in cases:
        parts, base = [], 0
        for s in shapes:
            parts.append(ramp(s) + base)
            base += 100
        y = np.concatenate(parts, axis=axis)
        ins = ", ".join("{" + f"{u64s(s)}, {i32s(p)}" + "}" for s, p in zip(shapes, parts))
        rows.append(f"    {{{{{ins}}}, {axis}, {u64s(y.shape)}, {i32s(y)}}},")
    return rows


def split_cases():
    cases = [((5,), 0, [2, 2, 1]), ((2, 6), 1, [1, 0, 5]), ((4, 2), -2, [2, 2]), ((2, 3, 2), 1, [3])]
    rows = []
    for shape, axis, sizes in cases:
        parts = np.split(ramp(shape), np.cumsum(sizes)[:-1], axis=axis)
        outs = ", ".join("{" + f"{u64s(p.shape)}, {i32s(p)}" + "}" for p in parts)
        rows.append(f"    {{{u64s(shape)}, {axis}, {i64s(sizes)}, {{{outs}}}}},")
    return rows


def compress_cases():
    cases = [((2, 2), [1, 0, 1], None), ((2, 2), [0, 1, 1], 1), ((3, 2), [0, 0, 0], 0), ((2, 3), [1, 0, 1], -1),
             ((), [1], None)]
    rows = []
    for shape, cond, axis in cases:
        x = ramp(shape)
        # Entries past the axis extent are ignored (numpy refuses them).
        extent = x.size if axis is None else x.shape[axis]
        y = np.compress(np.array(cond[:extent], dtype=bool), x, axis=axis)
        has = "true" if axis is not None else "false"
        rows.append(f"    {{{u64s(shape)}, {u64s(cond)}, {has}, {axis or 0}, {u64s(y.shape)}, {i32s(y)}}},")
    return rows


def main():
    out = ["// Generated by movement_cases_gen.py from numpy results; do not edit.",
           "// The including file defines the case types.", ""]
    for name, kind, rows in [("kTransposeCases", "TransposeCase", transpose_cases()),
                             ("kSliceCases", "SliceCase", slice_cases()),
                             ("kGatherCases", "GatherCase", gather_cases()),
                             ("kGatherElementsCases", "GatherElementsCase", gather_elements_cases()),
                             ("kExpandCases", "ExpandCase", expand_cases()),
                             ("kTileCases", "TileCase", tile_cases()),
                             ("kConcatCases", "ConcatCase", concat_cases()),
                             ("kSplitCases", "SplitCase", split_cases()),
                             ("kCompressCases", "CompressCase", compress_cases())]:
        out += [f"const {kind} {name}[] = {{", *rows, "};", ""]
    OUT.write_text("\n".join(out))


if __name__ == "__main__":
    main()
