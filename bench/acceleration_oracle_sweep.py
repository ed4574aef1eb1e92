"""The acceleration solver's levels against their oracle on many random stacks.

Not a test (the CI test runs 60 stacks of each kind): run after installing
the package with its test extras,

    python bench/acceleration_oracle_sweep.py [--stacks N] [--robots panda,talos]

For each robot, with and without SCALE levels and levels that repeat rows of
a level above, it prints the statuses, how many stacks were compared with the
oracle (the others have no scale for some SCALE level, or fell back), the
stacks whose answer misses the oracle (beyond 1e-6 of each level's goal, or a
row or the box beyond an absolute 1e-6) and those where the oracle itself
failed (quadprog on a nearly degenerate set of rows).
"""

import argparse
import collections
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from conftest import PLANAR_ARM, RobotPair, example_robot_path  # noqa: E402
from support.acceleration_oracle import DT, compare_with_oracle, random_stack  # noqa: E402

ROBOTS = {
    "panda": lambda: RobotPair(example_robot_path("panda"), False),
    "planar_arm": lambda: RobotPair(PLANAR_ARM, False),
    "talos": lambda: RobotPair(example_robot_path("talos"), True),
}


def sweep(pair, name, scaled, repeats, count):
    # The CI test's seeds: its stacks are this sweep's first 60.
    rng = np.random.default_rng(11 + scaled + 2 * repeats)
    statuses, kinds, misses, oracle_failed = collections.Counter(), collections.Counter(), [], []
    start = time.perf_counter()
    for trial in range(count):
        solver, q, dq, options, stack, box = random_stack(pair, rng, scaled, repeats)
        result = solver.solve(q, dq, DT, options)
        statuses[result.status.name] += 1
        try:
            kind, missed = compare_with_oracle(solver, result, stack, box)
        except (ValueError, IndexError) as error:
            oracle_failed.append((trial, str(error)))
            continue
        kinds[kind] += 1
        if missed:
            misses.append((trial, missed))
    print(f"{name} scaled={scaled} repeats={repeats}: {count} stacks in "
          f"{time.perf_counter() - start:.1f} s, statuses {dict(statuses)}, {dict(kinds)}")
    print(f"  {len(misses)} stacks miss the oracle, the oracle failed on {len(oracle_failed)}")
    for trial, missed in misses:
        print(f"    stack {trial}: {'; '.join(missed)}")
    for trial, error in oracle_failed:
        print(f"    stack {trial}: oracle failed ({error})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stacks", type=int, default=1500)
    parser.add_argument("--robots", default=",".join(ROBOTS))
    args = parser.parse_args()
    for name in args.robots.split(","):
        pair = ROBOTS[name]()
        for scaled in (False, True):
            for repeats in (False, True):
                sweep(pair, name, scaled, repeats, args.stacks)


if __name__ == "__main__":
    main()
