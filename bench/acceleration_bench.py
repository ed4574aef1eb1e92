"""Median microseconds per control step of the acceleration solver, from Python.

Not a test. Run after installing the package (needs `pin` and
example-robot-data, the test extra):

    python bench/acceleration_bench.py [--steps N]

One control step updates the task references, calls solve and integrates
the result (semi-implicit: the solver's own next velocity and configuration).

  panda  the hand's frame task tracking a 5 cm circle at 0.5 Hz with its
         orientation held, a posture task at priority 1 and every joint
         limit (position, velocity, acceleration at 10 rad/s^2), dt 1 ms.
  talos  a free-flyer, both feet held by two rigid sole contacts, a CoM task
         swaying sideways and a posture task, dt 2 ms.
  talos-constrained  the same sway, the CoM kept in the feet's support
         polygon, effort limits (10% margin) and self-collision avoidance
         (the solver's own collision constraint, 2 cm, without the pairs
         that already overlap in the standing pose), dt 2 ms.

A last line times the first solve of a freshly configured collision
constraint against the second (the same call again): configuring the
constraint builds what its solves need, so the first does not stall.

Beside each, the floor: one pin.computeAllTerms on the same robot and state
from Python. The solver's own phase timings split the step:
backend_computation_time_ms is the priority cascade (the null-space
eliminations of each level and the eiquadprog calls inside it).

Timings on a loaded machine wander; instruction counts do not. With
--instructions SCENE the script runs that scene's steps (or, with --floor,
computeAllTerms) inside one functools.reduce call, after 20 steps of warm-up,
so that callgrind counts exactly them:

    valgrind --tool=callgrind --collect-atstart=no \
        --toggle-collect=functools_reduce python bench/acceleration_bench.py \
        --instructions talos --steps 100 [--floor]

and the collected total over --steps is the count per step.
"""

import argparse
import functools
import importlib.metadata
import math
import statistics
import time
from pathlib import Path

import numpy as np
import pinocchio as pin
from kivarno import _kivarno_impl as k

DT = 0.002


def robot_path(relative):
    distribution = importlib.metadata.distribution("example-robot-data")
    robots = Path(distribution.locate_file("cmeel.prefix/share/example-robot-data/robots"))
    return str(robots / relative)


def reference(acceleration=None, velocity=None, kp=100.0, kd=20.0):
    ref = k.AccelerationTaskReference()
    if acceleration is not None:
        ref.desired_acceleration = np.asarray(acceleration, dtype=float)
    if velocity is not None:
        ref.desired_velocity = np.asarray(velocity, dtype=float)
    ref.proportional_gain, ref.derivative_gain = kp, kd
    return ref


def panda_scenario():
    path = robot_path("panda_description/urdf/panda.urdf")
    model = k.RobotModel(path, False)
    pin_model = pin.buildModelFromUrdf(path)
    solver = k.AccelerationSolver(model)
    hand = solver.add_frame_task("hand", "panda_hand")
    solver.add_posture_task("posture")
    solver.get_task("posture").priority = 1
    solver.set_task_reference("posture", reference(kp=10.0, kd=6.0))
    q = pin.neutral(pin_model)
    q[3], q[5] = -1.5, 1.5
    data = pin_model.createData()
    pin.framesForwardKinematics(pin_model, data, q)
    pose = data.oMf[pin_model.getFrameId("panda_hand")]
    center, rotation = pose.translation.copy(), pose.rotation.copy()
    radius, omega = 0.05, math.pi
    # Buffers and the reference record are made once and refilled each step,
    # as a control loop would: the step measures the solver, not NumPy's
    # array construction.
    target, velocity, acceleration = center.copy(), np.zeros(6), np.zeros(6)
    hand_reference = reference()

    def update(t):
        cos, sin = math.cos(omega * t), math.sin(omega * t)
        target[0], target[1] = center[0] + radius * (cos - 1.0), center[1] + radius * sin
        velocity[0], velocity[1] = -radius * omega * sin, radius * omega * cos
        acceleration[0], acceleration[1] = -radius * omega**2 * cos, -radius * omega**2 * sin
        hand.set_target_pose(target, rotation)
        hand_reference.desired_velocity = velocity
        hand_reference.desired_acceleration = acceleration
        solver.set_task_reference("hand", hand_reference)

    options = k.AccelerationSolveOptions()
    options.acceleration_limits_override = np.full(pin_model.nv, 10.0)
    return "panda", solver, pin_model, q, options, update, 1e-3


def sole_contacts():
    contacts = []
    for foot in ("left_sole_link", "right_sole_link"):
        contact = k.ContactAccelerationConstraint()
        contact.source_id = contact.frame_name = foot
        contacts.append(contact)
    return contacts


def talos_scenario():
    path = robot_path("talos_data/robots/talos_reduced.urdf")
    model = k.RobotModel(path, True)
    pin_model = pin.buildModelFromUrdf(path, pin.JointModelFreeFlyer())
    solver = k.AccelerationSolver(model)
    q = pin.neutral(pin_model)
    data = pin_model.createData()
    pin.framesForwardKinematics(pin_model, data, q)
    options = k.AccelerationSolveOptions()
    options.contact_acceleration_constraints = sole_contacts()
    com = solver.add_com_task("com")
    solver.add_posture_task("posture")
    solver.get_task("posture").priority = 10
    solver.set_task_reference("posture", reference(kp=10.0, kd=6.0))
    com_start = pin.centerOfMass(pin_model, data, q).copy()
    amplitude, omega = 0.02, 2.0
    target, velocity, acceleration = com_start.copy(), np.zeros(3), np.zeros(3)
    com_reference = reference()

    def update(t):
        cos, sin = math.cos(omega * t), math.sin(omega * t)
        target[1] = com_start[1] + amplitude * sin
        velocity[1] = amplitude * omega * cos
        acceleration[1] = -amplitude * omega**2 * sin
        com.set_target_position(target)
        com_reference.desired_velocity = velocity
        com_reference.desired_acceleration = acceleration
        solver.set_task_reference("com", com_reference)

    return "talos", solver, pin_model, q, options, update, DT


def talos_constrained_scenario():
    path = robot_path("talos_data/robots/talos_reduced.urdf")
    model = k.RobotModel(path, True)
    pin_model = pin.buildModelFromUrdf(path, pin.JointModelFreeFlyer())
    solver = k.AccelerationSolver(model)
    q = pin.neutral(pin_model)
    data = pin_model.createData()
    pin.framesForwardKinematics(pin_model, data, q)
    options = k.AccelerationSolveOptions()
    corners = []
    for foot in ("left_sole_link", "right_sole_link"):
        center = data.oMf[pin_model.getFrameId(foot)].translation
        corners += [center[:2] + [dx, dy] for dx in (-0.1, 0.1) for dy in (-0.05, 0.05)]
    options.contact_acceleration_constraints = sole_contacts()
    corners = np.array(corners)
    hull = np.array([[corners[:, 0].min(), corners[:, 1].min()],
                     [corners[:, 0].max(), corners[:, 1].min()],
                     [corners[:, 0].max(), corners[:, 1].max()],
                     [corners[:, 0].min(), corners[:, 1].max()]])
    polygon = k.ComSupportPolygonAccelerationConstraint()
    definition = polygon.definition
    definition.support_polygon = hull
    polygon.definition = definition
    options.com_support_polygon_constraints = [polygon]
    effort = k.EffortConstraintOptions()
    effort.margin_fraction = 0.1
    options.effort_constraints = effort
    collision = k.CollisionConstraintDefinition()
    collision.min_distance = 0.02
    # Pairs whose meshes overlap in the standing pose (neighbours the URDF
    # does not join directly) are left out, as a robot's setup would.
    model.update_configuration(q)
    excluded = []
    for (a, b), distance in zip(model.get_collision_pair_names(),
                                model.compute_collision_distances(), strict=True):
        if distance < collision.min_distance:
            pair = k.CollisionGeometryPair()
            pair.geometry_a, pair.geometry_b = a, b
            excluded.append(pair)
    collision.exclude_pairs = excluded
    solver.configure_collision_constraint(collision, k.CollisionConstraintAccelerationPolicy())
    com = solver.add_com_task("com")
    solver.add_posture_task("posture")
    solver.get_task("posture").priority = 10
    solver.get_task("posture").solve_mode = k.TaskSolveMode.MIN_ERROR
    solver.set_task_reference("posture", reference(kp=10.0, kd=6.0))
    com_start = pin.centerOfMass(pin_model, data, q).copy()
    amplitude, omega = 0.02, 2.0

    def update(t):
        angle = omega * t
        com.set_target_position(com_start + [0.0, amplitude * np.sin(angle), 0.0])
        velocity = [0.0, amplitude * omega * np.cos(angle), 0.0]
        acceleration = [0.0, -amplitude * omega**2 * np.sin(angle), 0.0]
        solver.set_task_reference("com", reference(acceleration, velocity))

    return "talos-constrained", solver, pin_model, q, options, update, DT


def run(scenario, steps):
    name, solver, pin_model, q, options, update, dt = scenario
    dq = np.zeros(pin_model.nv)
    step_us, backend_ms, total_ms = [], [], []
    statuses = set()
    for n in range(steps):
        start = time.perf_counter()
        update(n * dt)
        result = solver.solve(q, dq, dt, options)
        q, dq = result.q_solution, result.joint_velocities_next
        step_us.append((time.perf_counter() - start) * 1e6)
        backend_ms.append(result.backend_computation_time_ms)
        total_ms.append(result.computation_time_ms)
        statuses.add(result.status.name)

    data = pin_model.createData()
    a = np.zeros(pin_model.nv)
    floor_us = []
    for _ in range(steps):
        start = time.perf_counter()
        pin.computeAllTerms(pin_model, data, q, dq)
        floor_us.append((time.perf_counter() - start) * 1e6)
    del a

    step = statistics.median(step_us[steps // 10:])
    floor = statistics.median(floor_us)
    backend = statistics.median(backend_ms[steps // 10:]) * 1e3
    solve = statistics.median(total_ms[steps // 10:]) * 1e3
    print(f"{name:17s} nv={pin_model.nv:2d}  step {step:7.1f} us  floor (computeAllTerms) "
          f"{floor:6.1f} us  ratio {step / floor:4.2f}x  | inside solve {solve:6.1f} us, "
          f"cascade {backend:6.1f} us ({100 * backend / step:4.1f}% of the step)  "
          f"statuses {sorted(statuses)}")


def first_collision_solve():
    """The first and second solve (same input) after configuring the
    collision constraint, in milliseconds, with the configuration's own time."""
    name, solver, pin_model, q, options, update, dt = talos_constrained_scenario()
    definition = solver.get_collision_constraint_definition()
    policy = solver.get_collision_constraint_policy()
    solver.clear_collision_constraint()
    start = time.perf_counter()
    solver.configure_collision_constraint(definition, policy)
    configure_ms = (time.perf_counter() - start) * 1e3
    update(0.0)
    dq = np.zeros(pin_model.nv)
    times = []
    for _ in range(2):
        start = time.perf_counter()
        solver.solve(q, dq, dt, options)
        times.append((time.perf_counter() - start) * 1e3)
    print(f"{name:17s} configure_collision_constraint {configure_ms:6.1f} ms, first solve "
          f"{times[0]:6.2f} ms, second {times[1]:6.2f} ms")


SCENARIOS = {"panda": panda_scenario, "talos": talos_scenario,
             "talos-constrained": talos_constrained_scenario}


def count_instructions(scene, steps, floor):
    """The steps (or the floor) alone inside functools.reduce, for callgrind."""
    name, solver, pin_model, q, options, update, dt = SCENARIOS[scene]()
    data = pin_model.createData()

    def step(state, n):
        q, dq = state
        update(n * dt)
        result = solver.solve(q, dq, dt, options)
        return result.q_solution, result.joint_velocities_next

    def floor_step(state, n):
        pin.computeAllTerms(pin_model, data, *state)
        return state

    state = (q, np.zeros(pin_model.nv))
    for n in range(20):
        state = step(state, n)
    functools.reduce(floor_step if floor else step, range(20, 20 + steps), state)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--instructions", choices=sorted(SCENARIOS),
                        help="run one scene's steps for callgrind (see above)")
    parser.add_argument("--floor", action="store_true",
                        help="with --instructions: computeAllTerms instead of the steps")
    args = parser.parse_args()
    if args.instructions:
        count_instructions(args.instructions, args.steps, args.floor)
        return
    for make in SCENARIOS.values():
        run(make(), args.steps)
    first_collision_solve()


if __name__ == "__main__":
    main()
