"""Widens the parameter types of the stub that nanobind's stub generator writes
for _kivarno_impl to what the module accepts.

The generator names an array parameter by the float64 array the native side
receives, yet the module converts arrays of any real dtype and any strides
into it; and it names a list parameter a Sequence, yet the module takes any
object of the sequence protocol, NumPy arrays included. Return types are exact
and stay as they are.

    python stub_parameters.py GENERATED.pyi STUB.pyi
"""

import ast
import re
import sys

# `_RealScalar` is declared by the stub's prefix (stub_patterns.txt).
WIDER = {
    "NDArray[numpy.float64]": "NDArray[_RealScalar]",
    "Sequence[float]": "Sequence[float] | NDArray[_RealScalar]",
    "Sequence[int]": "Sequence[int] | NDArray[numpy.integer[Any]]",
}
NARROW = re.compile("|".join(re.escape(name) for name in WIDER))


def parameter_annotations(tree):
    """Every parameter annotation of every function in the stub."""
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            args = node.args
            for arg in (*args.posonlyargs, *args.args, *args.kwonlyargs, args.vararg, args.kwarg):
                if arg is not None and arg.annotation is not None:
                    yield arg.annotation


def widen(text):
    lines = text.splitlines(keepends=True)
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line))

    def offset(line, column):
        # ast columns count UTF-8 bytes.
        return starts[line - 1] + len(lines[line - 1].encode()[:column].decode())

    spans = sorted(
        (offset(a.lineno, a.col_offset), offset(a.end_lineno, a.end_col_offset))
        for a in parameter_annotations(ast.parse(text))
    )
    pieces, done = [], 0
    for begin, end in spans:
        pieces.append(text[done:begin])
        pieces.append(NARROW.sub(lambda m: WIDER[m.group(0)], text[begin:end]))
        done = end
    pieces.append(text[done:])
    return "".join(pieces)


def main(source, target):
    with open(source, encoding="utf-8") as file:
        text = file.read()
    with open(target, "w", encoding="utf-8") as file:
        file.write(widen(text))


if __name__ == "__main__":
    main(*sys.argv[1:])
