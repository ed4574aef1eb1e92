"""The prioritised velocity solve against its oracles on many random stacks.

Not a test (the CI test runs a few hundred of the same stacks): run after
installing the package with its test extras,

    python bench/priority_oracle_sweep.py [--stacks N] [--first SEED]

For each tolerance (1e-6, where no direction is damped, and the default,
where damped levels are left out of the comparison) it prints the statuses,
the largest excess of each level over its oracle (residual relative to
1 + |goal|; scale as an absolute difference from the LP's) and the stacks
whose levels miss their oracle by more than 1e-6.
"""

import argparse
import collections
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from support import priority_oracle  # noqa: E402


def sweep(first, count, tolerance):
    statuses, worst, failures = collections.Counter(), collections.defaultdict(float), []
    start = time.perf_counter()
    for seed in range(first, first + count):
        stack = priority_oracle.make_stack(seed, tolerance)
        statuses[stack.result.status.name] += 1
        records, missed = priority_oracle.check(stack)
        for level, kind, excess in records:
            worst[(kind, level)] = max(worst[(kind, level)], abs(excess))
        if missed:
            failures.append((seed, stack.name, missed))
    label = "default" if tolerance is None else f"{tolerance:g}"
    print(
        f"tolerance {label}: {count} stacks in {time.perf_counter() - start:.1f} s, "
        f"statuses {dict(statuses)}"
    )
    for (kind, level), value in sorted(worst.items()):
        print(f"  level {level} {kind}: largest excess {value:.2e}")
    print(f"  {len(failures)} stacks beyond 1e-6")
    for seed, name, missed in failures:
        print(f"    seed {seed} ({name}): {'; '.join(missed)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stacks", type=int, default=5000)
    parser.add_argument("--first", type=int, default=0)
    args = parser.parse_args()
    for tolerance in (1e-6, None):
        sweep(args.first, args.stacks, tolerance)


if __name__ == "__main__":
    main()
