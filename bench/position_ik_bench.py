"""Success rate and time per target of KinematicsSolver.solve_position.

Not a test. Run after installing the package with its test extras:

    python bench/position_ik_bench.py [--targets N] [--budget-ms B]

For the Panda arm and the UR5: N random reachable targets (q drawn uniformly
within the joint limits with a fixed seed, its forward kinematics as the
target pose), tolerances 1e-5 m and 1e-4 rad. Per target: `solve_position`
from the mid-range seed; on failure restart from a random in-limit seed until
the budget (5 ms) is spent. Reports the success rate within the budget, the
single-seed success rate, median and p90 microseconds per target (the median
also as a ratio to the floor below) and the mean iterations per target (all
attempts).

In the same run: the same protocol with a plain damped-least-squares loop
written on `pin` (the floor a user could write in ten lines), and the time of
Pinocchio's forward kinematics plus one frame Jacobian called from Python.
"""

import argparse
import time

import numpy as np
import pinocchio as pin
from kivarno import _kivarno_impl as k

try:
    from importlib.metadata import distribution

    ROBOTS = distribution("example-robot-data").locate_file(
        "cmeel.prefix/share/example-robot-data/robots"
    )
except Exception as error:  # noqa: BLE001
    raise SystemExit(f"example-robot-data is needed: {error}") from error

ARMS = {
    "panda": ("panda_description/urdf/panda.urdf", [f"panda_joint{i}" for i in range(1, 8)],
              "panda_hand"),
    "ur5": ("ur_description/urdf/ur5_robot.urdf", None, "tool0"),
}
POSITION_TOLERANCE = 1e-5
ORIENTATION_TOLERANCE = 1e-4


def load(name):
    relative, joints, frame = ARMS[name]
    path = str(ROBOTS / relative)
    model = k.RobotModel(path, joints) if joints else k.RobotModel(path)
    pin_model = pin.buildModelFromUrdf(path)
    if joints:
        locked = [pin_model.getJointId(n) for n in pin_model.names[1:] if n not in joints]
        pin_model = pin.buildReducedModel(pin_model, locked, pin.neutral(pin_model))
    return model, pin_model, frame


def kivarno_solver(model, frame):
    solver = k.KinematicsSolver(model)
    options = k.PositionIKOptions()
    options.position_tolerance = POSITION_TOLERANCE
    options.orientation_tolerance = ORIENTATION_TOLERANCE

    def solve(seed, target):
        result = solver.solve_position(seed, target, frame, options)
        return result.status == k.SolverStatus.SUCCESS, result.iterations_used

    return solve


def dls_solver(pin_model, frame, damping=1e-6, max_iterations=100):
    """The plain damped-least-squares loop a user writes on `pin`."""
    data = pin_model.createData()
    fid = pin_model.getFrameId(frame)
    lower, upper = pin_model.lowerPositionLimit, pin_model.upperPositionLimit

    def solve(seed, target):
        T = pin.SE3(target[:3, :3], target[:3, 3])
        q = seed.copy()
        for it in range(max_iterations):
            pin.framesForwardKinematics(pin_model, data, q)
            error = pin.log6(data.oMf[fid].actInv(T)).vector  # local frame error
            if (np.linalg.norm(T.translation - data.oMf[fid].translation) <= POSITION_TOLERANCE
                    and np.linalg.norm(error[3:]) <= ORIENTATION_TOLERANCE):
                return True, it
            J = pin.computeFrameJacobian(pin_model, data, q, fid, pin.LOCAL)
            J = pin.Jlog6(data.oMf[fid].actInv(T)) @ J
            dq = J.T @ np.linalg.solve(J @ J.T + damping * np.eye(6), error)
            q = np.clip(pin.integrate(pin_model, q, dq), lower, upper)
        return False, max_iterations

    return solve


def run_protocol(solve, targets, mid, lower, upper, budget_s, rng):
    times, iterations = [], []
    successes = single = 0
    for target in targets:
        start = time.perf_counter()
        ok, its = solve(mid, target)
        total_its = its
        single += ok
        while not ok and time.perf_counter() - start < budget_s:
            ok, its = solve(rng.uniform(lower, upper), target)
            total_its += its
        times.append(time.perf_counter() - start)
        successes += ok
        iterations.append(total_its)
    times = np.array(times) * 1e6
    n = len(targets)
    return (100.0 * successes / n, 100.0 * single / n, np.median(times),
            np.percentile(times, 90), np.mean(iterations))


def fk_jacobian_time(pin_model, frame, q, calls=20000):
    data = pin_model.createData()
    fid = pin_model.getFrameId(frame)
    for _ in range(500):
        pin.computeFrameJacobian(pin_model, data, q, fid, pin.LOCAL_WORLD_ALIGNED)
    start = time.perf_counter()
    for _ in range(calls):
        pin.framesForwardKinematics(pin_model, data, q)
        pin.computeFrameJacobian(pin_model, data, q, fid, pin.LOCAL_WORLD_ALIGNED)
    return (time.perf_counter() - start) / calls * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--targets", type=int, default=10000)
    parser.add_argument("--budget-ms", type=float, default=5.0)
    args = parser.parse_args()
    print(f"{args.targets} targets per robot, budget {args.budget_ms} ms, tolerances "
          f"{POSITION_TOLERANCE} m / {ORIENTATION_TOLERANCE} rad")
    header = (f"{'robot':6} {'solver':9} {'success %':>10} {'single %':>9} {'median us':>10} "
              f"{'x floor':>8} {'p90 us':>9} {'mean its':>9}")
    print(header)
    for name in ARMS:
        model, pin_model, frame = load(name)
        lower, upper = model.get_joint_limits()
        mid = 0.5 * (lower + upper)
        rng = np.random.default_rng(2024)
        targets = []
        data = pin_model.createData()
        fid = pin_model.getFrameId(frame)
        for _ in range(args.targets):
            q = rng.uniform(lower, upper)
            pin.framesForwardKinematics(pin_model, data, q)
            targets.append(data.oMf[fid].homogeneous.copy())
        floor = fk_jacobian_time(pin_model, frame, mid)
        for label, solve in (("kivarno", kivarno_solver(model, frame)),
                             ("pin DLS", dls_solver(pin_model, frame))):
            rate, single, median, p90, its = run_protocol(
                solve, targets, mid, lower, upper, args.budget_ms / 1000.0,
                np.random.default_rng(7))
            print(f"{name:6} {label:9} {rate:10.2f} {single:9.2f} {median:10.1f} "
                  f"{median / floor:8.1f} {p90:9.1f} {its:9.1f}")
        print(f"{name:6} floor (pin FK + frame Jacobian from Python): {floor:.2f} us")


if __name__ == "__main__":
    main()
