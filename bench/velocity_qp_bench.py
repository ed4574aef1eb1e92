"""Per-call timing of the two velocity QP solvers on representative task stacks.

Not a test. Run after installing the package:

    python bench/velocity_qp_bench.py [--calls N]

Each stack has 7 or 30 variables, one to three priority levels (a 6-row pose task,
then a 3-row position task, then a posture task over every variable), a box row
for every variable and three general rows. Each stack runs twice: with goals small
enough that no bound is reached ("free") and with goals ten times larger, so that
rows are scaled or saturated ("bounded"). Prints the median microseconds per call
of both solvers beside a plain NumPy damped least-squares step on the same stack.
"""

import argparse
import statistics
import time

import numpy as np
from kivarno import _kivarno_impl as k

LEVEL_ROWS = (6, 3, None)  # None: one row per variable (posture)
GENERAL_ROWS = 3
DAMPING = 1e-3


REGIMES = (("free", 0.5), ("bounded", 5.0))


def make_stack(n, levels, rng, goal_scale):
    goals, jacobians = [], []
    for rows in LEVEL_ROWS[:levels]:
        rows = n if rows is None else rows
        jacobians.append(rng.standard_normal((rows, n)))
        goals.append(goal_scale * rng.standard_normal(rows))
    C = np.vstack([np.eye(n), rng.standard_normal((GENERAL_ROWS, n))])
    bound = np.concatenate([np.full(n, 1.0), np.full(GENERAL_ROWS, 2.0)])
    return goals, jacobians, np.asfortranarray(C), -bound, bound


def numpy_damped_step(goals, jacobians):
    J = np.vstack(jacobians)
    g = np.concatenate(goals)
    return J.T @ np.linalg.solve(J @ J.T + DAMPING**2 * np.eye(J.shape[0]), g)


def median_us(call, calls):
    call()  # warm up
    samples = []
    for _ in range(calls):
        start = time.perf_counter_ns()
        call()
        samples.append(time.perf_counter_ns() - start)
    return statistics.median(samples) / 1000.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000, help="timed calls per case")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)

    header = (f"{'n':>3} {'levels':>6} {'rows':>5} {'regime':>8}  {'multi-objective':>15}  "
              f"{'weighted':>9}  {'numpy DLS':>9}  multi-objective scales")
    print(header)
    print("-" * len(header))
    for n in (7, 30):
        for levels in (1, 2, 3):
            for regime, goal_scale in REGIMES:
                stack = make_stack(n, levels, rng, goal_scale)
                goals, jacobians = stack[0], stack[1]
                multi = k.computeMultiObjectiveVelocitySolutionEigen(*stack)
                weighted = k.computeConstrainedWeightedVelocitySolutionEigen(*stack)
                success = k.SolverStatus.SUCCESS
                if multi.status != success or weighted.status != success:
                    print(f"note: {multi.status.name} / {weighted.status.name} on this stack")
                multi_us = median_us(
                    lambda s=stack: k.computeMultiObjectiveVelocitySolutionEigen(*s), args.calls)
                weighted_us = median_us(
                    lambda s=stack: k.computeConstrainedWeightedVelocitySolutionEigen(*s),
                    args.calls)
                numpy_us = median_us(
                    lambda g=goals, j=jacobians: numpy_damped_step(g, j), args.calls)
                rows = sum(len(g) for g in goals)
                scales = " ".join(f"{s:.2f}" for s in multi.task_scales)
                print(f"{n:>3} {levels:>6} {rows:>5} {regime:>8}  {multi_us:>13.1f}us  "
                      f"{weighted_us:>7.1f}us  {numpy_us:>7.1f}us  {scales}")


if __name__ == "__main__":
    main()
