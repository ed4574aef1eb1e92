"""The prioritised QP engine allocates nothing once a problem's shape has been
solved: repeated solves of random problems (MIN_ERROR and scaled levels, a
binding box, rows that force motion, equality rows, damped levels,
infeasible rows, a posture level) are counted by a malloc preloaded into a
child process."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

NATIVE = pathlib.Path(__file__).parent / "native"

COUNTING_MALLOC = r"""
#include <stddef.h>
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
static long count;
long kivarno_test_malloc_count(void) { return __atomic_load_n(&count, __ATOMIC_SEQ_CST); }
static void counted(void) { __atomic_fetch_add(&count, 1, __ATOMIC_SEQ_CST); }
void *malloc(size_t n) { counted(); return __libc_malloc(n); }
void *calloc(size_t k, size_t n) { counted(); return __libc_calloc(k, n); }
void *realloc(void *p, size_t n) { counted(); return __libc_realloc(p, n); }
void *memalign(size_t a, size_t n) { counted(); return __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { counted(); return __libc_memalign(a, n); }
int posix_memalign(void **p, size_t a, size_t n) {
  counted();
  *p = __libc_memalign(a, n);
  return *p ? 0 : 12;
}
"""

CHILD = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import kivarno  # noqa: F401  (loads the core library and what it links)
    sys.path.insert(0, sys.argv[1])
    import _kivarno_test_engine as engine

    SCALE, MIN_ERROR, SCALE_ELASTIC = 0, 1, 2

    def problem(seed):
        rng = np.random.default_rng(seed)
        kind = ("loose", "box", "forcing", "equalities", "damped", "infeasible")[seed % 6]
        # Every fifth problem at a humanoid's size, where reflections go in blocks.
        n = int(rng.integers(3, 12)) if seed % 5 else int(rng.integers(20, 45))
        limit = 0.3 if kind != "loose" else 1e3
        box_lower, box_upper = -limit * rng.uniform(0.2, 1, n), limit * rng.uniform(0.2, 1, n)
        rows = int(rng.integers(0, 4)) if kind != "loose" else 0
        C = rng.standard_normal((rows, n))
        lower, upper = np.full(rows, -np.inf), rng.uniform(0.0, 0.2, rows)
        if kind == "forcing" and rows:
            lower[0], upper[0] = 0.05, np.inf
        if kind == "equalities" and rows:
            lower[0] = upper[0] = 0.02
        if kind == "infeasible":
            C = np.vstack([C, np.eye(1, n)])
            lower, upper = np.append(lower, 10.0), np.append(upper, np.inf)
        jacobians, goals, levels, modes = [], [], [], []
        if seed % 7 == 3:
            # A posture below a dense level: selection rows of one size that
            # miss a few variables, the level a QP states when the box binds.
            kind = "posture"
            J = rng.standard_normal((min(3, n - 2), n))
            jacobians.append(np.asfortranarray(J))
            goals.append(rng.standard_normal(J.shape[0]))
            levels.append(0)
            modes.append(MIN_ERROR)
            selected = np.sort(rng.choice(n, n - 2, replace=False))
            posture = np.zeros((n - 2, n))
            posture[np.arange(n - 2), selected] = 2.0
            jacobians.append(np.asfortranarray(posture))
            goals.append(rng.standard_normal(n - 2))
            levels.append(1)
            modes.append(int(rng.choice([SCALE, MIN_ERROR])))
            threshold = 1e-6
            return kind, (jacobians, goals, levels, modes, box_lower, box_upper,
                          np.asfortranarray(C), lower, upper, threshold)
        for level in range(int(rng.integers(1, 4))):
            for _ in range(int(rng.integers(1, 3))):
                m = int(rng.integers(1, 4)) if n < 20 else int(rng.integers(3, 13))
                J = rng.standard_normal((m, n))
                if kind == "damped" and m > 1:
                    J[-1] = J[0] + 1e-3 * rng.standard_normal(n)
                jacobians.append(np.asfortranarray(J))
                goals.append(rng.standard_normal(m))
                levels.append(level)
                modes.append(int(rng.choice([SCALE, MIN_ERROR, SCALE_ELASTIC])))
        threshold = 0.1 if kind == "damped" else 1e-6
        return kind, (jacobians, goals, levels, modes, box_lower, box_upper,
                      np.asfortranarray(C), lower, upper, threshold)

    report = []
    for seed in range(int(sys.argv[2])):
        kind, args = problem(seed)
        # Every other round of kinds prices scale in null motion, as the
        # kinematics solver does at its default threshold.
        price = 100.0 if (seed // 6) % 2 else 0.0
        allocations, status, _ = engine.allocations_per_solve(*args, repeats=4, null_motion_price=price)
        report.append({"seed": seed, "kind": kind, "allocations": allocations, "status": status})
    print(json.dumps(report))
    """
)


@pytest.fixture(scope="module")
def counting_malloc(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or not sys.platform.startswith("linux"):
        pytest.skip("needs a C compiler and glibc to count allocations")
    if not any(NATIVE.glob("_kivarno_test_engine*")):
        pytest.skip("the engine test hooks are not built")
    folder = tmp_path_factory.mktemp("malloc")
    source = folder / "counting_malloc.c"
    source.write_text(COUNTING_MALLOC)
    library = folder / "libcounting_malloc.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", str(source), "-o", str(library)], check=True)
    return library


def test_repeated_solves_allocate_nothing(counting_malloc):
    environment = dict(os.environ, LD_PRELOAD=str(counting_malloc))
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(NATIVE), "240"],
        env=environment,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    # The counter sees the first solve's buffers: it does count.
    assert any(entry["allocations"][0] > 0 for entry in report)
    allocating = [entry for entry in report if any(entry["allocations"][1:])]
    assert not allocating, allocating[:5]
    kinds = {entry["kind"] for entry in report}
    assert kinds == {"loose", "box", "forcing", "equalities", "damped", "infeasible", "posture"}
    assert {entry["status"] for entry in report if entry["kind"] == "infeasible"} == {7}
