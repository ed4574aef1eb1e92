"""Per-step timing of KinematicsSolver velocity IK against Pinocchio's floor.

Not a test. Run after installing the package with its test extras:

    python bench/velocity_ik_bench.py [--steps N]

Two scenes, each a loop of velocity-IK steps as a controller runs them from
Python: set this tick's target, `solve_velocity`, integrate.

  panda  7-DoF Panda arm: a pose task on the hand (its target moving on a
         small circle) and a posture task, position and velocity limits.
  talos  Talos humanoid on a free-flyer: two feet pose tasks, a CoM task
         (its target swaying sideways) and a posture task, limits on; knees
         bent and arms off their limits, as a standing controller holds it.
         A step in which a joint limit binds costs several times more (the
         velocity QP solvers then run level by level).
  panda_users, talos_users
         the same robots as users first write them (every task weighted
         1/dt, the posture at priority 1, targets at 0.5 Hz): the hand on
         the circle with a 0.2 rad wrist roll; Talos half-sitting with both
         soles and the CoM on one level, the CoM swaying 4 cm and dipping
         1 cm. Their top levels have directions below the default tolerance,
         so they time the damped step.

    python bench/velocity_ik_bench.py --scenes talos_users --no-extra-cases

In the same run it times the floor of each step: Pinocchio's own forward
kinematics plus the Jacobians those tasks need, called from Python through
`pin`; and one `computeMultiObjectiveVelocitySolutionEigen` call on the same
stacked rows (the task levels and the joint box), the velocity QP's own
share. Prints median and p90 microseconds and the ratio of each to the floor;
then the median of each piece of the step (set target, solve_velocity, reading
joint_velocities, integrate), timed inside real steps, and the tracking error
of the moving target over untimed steps (panda: hand position to the target;
talos: CoM to the target and the drift of the feet from where they stood).

Then the same scenes with collision avoidance (Panda, every tuning preset)
and balance constraints (Talos): see collision_and_balance_cases.
"""

import argparse
import time

import numpy as np
import pinocchio as pin
from kivarno import _kivarno_impl as k

try:
    from importlib.metadata import distribution

    ROBOTS = distribution("example-robot-data").locate_file(
        "cmeel.prefix/share/example-robot-data/robots")
except Exception as error:  # noqa: BLE001
    raise SystemExit(f"example-robot-data is needed: {error}") from error

PANDA = str(ROBOTS / "panda_description/urdf/panda.urdf")
TALOS = str(ROBOTS / "talos_data/robots/talos_reduced.urdf")
PANDA_ARM = [f"panda_joint{i}" for i in range(1, 8)]
DT = 0.01
# Targets move on a 314-tick cycle (0.02 rad a tick), computed once: the
# timed step sets this tick's target, it does not compute it.
CYCLE = 314
PHASES = 2.0 * np.pi * np.arange(CYCLE) / CYCLE


def timed(call, steps, warmup=200):
    for _ in range(warmup):
        call()
    samples = np.empty(steps)
    for i in range(steps):
        start = time.perf_counter_ns()
        call()
        samples[i] = time.perf_counter_ns() - start
    return np.median(samples) / 1000.0, np.percentile(samples, 90) / 1000.0


class PandaScene:
    name = "panda"

    def __init__(self):
        self.model = k.RobotModel(PANDA, PANDA_ARM)
        lower, upper = self.model.get_joint_limits()
        self.q = 0.5 * (lower + upper)
        self.model.update_configuration(self.q)
        start = self.model.get_frame_pose("panda_hand")
        self.center, self.rotation = start.translation.copy(), start.rotation.copy()
        self.solver = k.KinematicsSolver(self.model)
        self.solver.dt = DT
        self.hand = self.solver.add_frame_task("hand", "panda_hand")
        self.hand.weight = 10.0
        self.solver.add_posture_task("posture").set_target_configuration(self.q)
        self.targets = [self.center + 0.05 * np.array([np.cos(a), np.sin(a), 0.0])
                        for a in PHASES]
        self.tick = 0

        full = pin.buildModelFromUrdf(PANDA)
        fingers = [full.getJointId(f"panda_finger_joint{i}") for i in (1, 2)]
        reduced = pin.buildReducedModel(full, fingers, pin.neutral(full))
        self.pin_model = reduced
        self.pin_data = reduced.createData()
        self.pin_frame = reduced.getFrameId("panda_hand")

    def step(self):
        self.tick = (self.tick + 1) % CYCLE
        self.hand.set_target_pose(self.targets[self.tick], self.rotation)
        result = self.solver.solve_velocity(self.q)
        self.q = self.model.integrate(self.q, result.joint_velocities, DT)

    def set_target(self):
        self.hand.set_target_pose(self.targets[self.tick], self.rotation)

    def tracking_errors(self):
        """Hand position error to this tick's target, and feet drift (none here)."""
        self.model.update_configuration(self.q)
        hand = self.model.get_frame_pose("panda_hand").translation
        return np.linalg.norm(hand - self.targets[self.tick]), 0.0

    def floor(self):
        pin.forwardKinematics(self.pin_model, self.pin_data, self.q)
        pin.computeJointJacobians(self.pin_model, self.pin_data, self.q)
        pin.updateFramePlacement(self.pin_model, self.pin_data, self.pin_frame)
        pin.getFrameJacobian(self.pin_model, self.pin_data, self.pin_frame,
                             pin.LOCAL_WORLD_ALIGNED)

    def rows(self):
        return [self.hand, self.solver.get_task("posture")]


class TalosScene:
    name = "talos"
    FEET = ("left_sole_link", "right_sole_link")

    def __init__(self):
        self.model = k.RobotModel(TALOS, True)
        q = self.model.neutral_configuration()
        # Knees bent, arms a little away from the body: the neutral pose has
        # straight knees (singular) and both arm_*_2 joints on a limit.
        for side, sign in (("left", 1.0), ("right", -1.0)):
            for joint, value in ((3, -0.5), (4, 1.0), (5, -0.5)):
                q[self.model.get_joint_config_index(f"leg_{side}_{joint}_joint")] = value
            q[self.model.get_joint_config_index(f"arm_{side}_2_joint")] = sign * 0.3
            q[self.model.get_joint_config_index(f"arm_{side}_4_joint")] = -0.5
        self.q = q
        self.model.update_configuration(q)
        self.solver = k.KinematicsSolver(self.model)
        self.solver.dt = DT
        self.feet = [self.model.get_frame_pose(name).translation.copy() for name in self.FEET]
        for name in self.FEET:
            pose = self.model.get_frame_pose(name)
            task = self.solver.add_frame_task(name, name)
            task.set_target_pose(pose.translation, pose.rotation)
            task.weight = 10.0
        self.com = self.solver.add_com_task("com")
        self.com.priority = 1
        self.com.weight = 5.0
        self.com_center = self.model.get_com_position()
        self.solver.add_posture_task("posture").set_target_configuration(q)
        self.targets = [self.com_center + np.array([0.0, 0.03 * np.sin(a), -0.02])
                        for a in PHASES]
        self.tick = 0

        self.pin_model = pin.buildModelFromUrdf(TALOS, pin.JointModelFreeFlyer())
        self.pin_data = self.pin_model.createData()
        self.pin_frames = [self.pin_model.getFrameId(n) for n in self.FEET]

    def step(self):
        self.tick = (self.tick + 1) % len(self.targets)
        self.com.set_target_position(self.targets[self.tick])
        result = self.solver.solve_velocity(self.q)
        self.q = self.model.integrate(self.q, result.joint_velocities, DT)

    def set_target(self):
        self.com.set_target_position(self.targets[self.tick])

    def tracking_errors(self):
        """CoM error to this tick's target, and the larger drift of the two feet."""
        self.model.update_configuration(self.q)
        com = np.linalg.norm(self.model.get_com_position() - self.targets[self.tick])
        drift = max(np.linalg.norm(self.model.get_frame_pose(name).translation - foot)
                    for name, foot in zip(self.FEET, self.feet, strict=True))
        return com, drift

    def floor(self):
        pin.forwardKinematics(self.pin_model, self.pin_data, self.q)
        pin.computeJointJacobians(self.pin_model, self.pin_data, self.q)
        for frame in self.pin_frames:
            pin.updateFramePlacement(self.pin_model, self.pin_data, frame)
            pin.getFrameJacobian(self.pin_model, self.pin_data, frame, pin.LOCAL_WORLD_ALIGNED)
        pin.jacobianCenterOfMass(self.pin_model, self.pin_data, self.q, False)

    def rows(self):
        return [self.solver.get_task(n) for n in self.FEET] + [
            self.com, self.solver.get_task("posture")]


TALOS_SRDF = str(ROBOTS / "talos_data/srdf/talos.srdf")
# The scenes users write first move at 0.5 Hz: a 200-tick cycle at dt 0.01.
USER_CYCLE = 200
USER_PHASES = 2.0 * np.pi * np.arange(USER_CYCLE) / USER_CYCLE


def half_sitting(model):
    """Talos's half-sitting posture (its SRDF) in `model`'s configuration layout."""
    reference = pin.buildModelFromUrdf(TALOS, pin.JointModelFreeFlyer())
    pin.loadReferenceConfigurations(reference, TALOS_SRDF, False)
    posture = reference.referenceConfigurations["half_sitting"]
    q = model.neutral_configuration()
    q[:7] = posture[:7]
    for joint in range(2, reference.njoints):
        q[model.get_joint_config_index(reference.names[joint])] = posture[
            reference.joints[joint].idx_q]
    return q


class TalosUsersScene(TalosScene):
    """Talos as users first write it: every level weighted 1/dt, feet and CoM on one level.

    Half-sitting; both soles (FRAME_POSE) and the CoM at priority 0, the posture of the
    actuated joints at priority 1; the CoM target sways 4 cm sideways and dips 1 cm at
    0.5 Hz. Its CoM directions are weak beside the feet, so the level is damped at the
    default tolerance every step.
    """

    name = "talos_users"

    def __init__(self):
        self.model = k.RobotModel(TALOS, True)
        self.q = half_sitting(self.model)
        self.model.update_configuration(self.q)
        self.solver = k.KinematicsSolver(self.model)
        self.solver.dt = DT
        self.feet = [self.model.get_frame_pose(name).translation.copy() for name in self.FEET]
        for name in self.FEET:
            pose = self.model.get_frame_pose(name)
            task = self.solver.add_frame_task(name, name)
            task.set_target_pose(pose.translation, pose.rotation)
            task.priority = 0
            task.weight = 1.0 / DT
        self.com = self.solver.add_com_task("com")
        self.com.priority = 0
        self.com.weight = 1.0 / DT
        self.com_center = self.model.get_com_position()
        posture = self.solver.add_posture_task("posture")
        posture.set_target_configuration(self.q)
        posture.priority = 1
        posture.weight = 1.0 / DT
        self.targets = [self.com_center + np.array([0.0, 0.04 * np.sin(a),
                                                    -0.005 * (1.0 - np.cos(a))])
                        for a in USER_PHASES]
        self.tick = 0

        self.pin_model = pin.buildModelFromUrdf(TALOS, pin.JointModelFreeFlyer())
        self.pin_data = self.pin_model.createData()
        self.pin_frames = [self.pin_model.getFrameId(n) for n in self.FEET]


class PandaUsersScene(PandaScene):
    """The Panda as users first write it: hand and posture each weighted 1/dt.

    The hand on a 5 cm circle with a 0.2 rad roll about its own axis at 0.5 Hz, the
    posture at priority 1, position and velocity limits on.
    """

    name = "panda_users"

    def __init__(self):
        super().__init__()
        self.hand.weight = 1.0 / DT
        posture = self.solver.get_task("posture")
        posture.priority = 1
        posture.weight = 1.0 / DT
        self.targets = [self.center + 0.05 * np.array([np.cos(a), np.sin(a), 0.0])
                        for a in USER_PHASES]
        self.rotations = [self.rotation @ pin.rpy.rpyToMatrix(0.0, 0.0, 0.2 * np.sin(a))
                          for a in USER_PHASES]

    def step(self):
        self.tick = (self.tick + 1) % USER_CYCLE
        self.hand.set_target_pose(self.targets[self.tick], self.rotations[self.tick])
        result = self.solver.solve_velocity(self.q)
        self.q = self.model.integrate(self.q, result.joint_velocities, DT)

    def set_target(self):
        self.hand.set_target_pose(self.targets[self.tick], self.rotations[self.tick])


SCENES = {scene.name: scene for scene in (PandaScene, TalosScene, PandaUsersScene,
                                          TalosUsersScene)}


def pieces(scene, steps, warmup=200):
    """Median microseconds of each piece of the step, timed inside real steps."""
    names = ("set target", "solve_velocity", "read joint_velocities", "integrate")
    samples = np.empty((steps, len(names)))
    clock = time.perf_counter_ns
    for i in range(-warmup, steps):
        scene.tick = (scene.tick + 1) % len(scene.targets)
        t0 = clock()
        scene.set_target()
        t1 = clock()
        result = scene.solver.solve_velocity(scene.q)
        t2 = clock()
        velocities = result.joint_velocities
        t3 = clock()
        scene.q = scene.model.integrate(scene.q, velocities, DT)
        t4 = clock()
        if i >= 0:
            samples[i] = (t1 - t0, t2 - t1, t3 - t2, t4 - t3)
    return dict(zip(names, np.median(samples, axis=0) / 1000.0, strict=True))


def tracking(scene, steps):
    """Median and largest tracking errors (mm) over untimed steps of the moving target."""
    errors = np.empty((steps, 2))
    for i in range(steps):
        scene.step()
        errors[i] = scene.tracking_errors()
    errors *= 1000.0
    return np.median(errors, axis=0), errors.max(axis=0)


def qp_call(scene):
    """One prioritised QP call on the scene's stacked levels and joint box."""
    model, q = scene.model, scene.q
    model.update_configuration(q)
    levels = {}
    for task in scene.rows():
        task.update(model)
        goal, jacobian = levels.setdefault(task.priority, ([], []))
        goal.append(task.get_velocity())
        jacobian.append(task.get_jacobian())
    goals = [np.concatenate(levels[p][0]) for p in sorted(levels)]
    jacobians = [np.asfortranarray(np.vstack(levels[p][1])) for p in sorted(levels)]
    limits = np.minimum(model.get_velocity_limits(), 1e6)
    box = np.asfortranarray(np.eye(model.nv))

    def call():
        k.computeMultiObjectiveVelocitySolutionEigen(goals, jacobians, box, -limits, limits,
                                                     sr_tolerance=0.1, sr_damping=0.1)

    return call


def collision_and_balance_cases(steps):
    """Collision avoidance and balance constraints on the same two scenes.

    panda  the hand-circle step with self-collision avoidance over every
           candidate pair of the Panda (83 pairs; meshes as convex hulls),
           each pair allowed a row (max_constraints = all), for each tuning
           preset (SPEED with its 200 us refinement budget), against the same
           step without collision. "queries" is the collision share of the
           step as the solver reports it (timing breakdown: distance queries,
           bounds and rows), "exact/step" the exact distance queries a step
           made on average. Then the rows at their defaults (PRECISE,
           max_constraints 1) against the same step without them.
    talos  the standing step with the CoM support-polygon constraint and the
           capture-point constraint on a rectangle around the feet, against
           the same step without them.
    """
    print()
    print(f"{'scene':8}{'case':28}{'median us':>11}{'p90 us':>10}{'x plain':>9}"
          f"{'queries us':>12}{'exact/step':>12}")

    def row(scene, case, median, p90, plain, queries="", exact=""):
        print(f"{scene:8}{case:28}{median:11.1f}{p90:10.1f}{median / plain:9.2f}"
              f"{queries:>12}{exact:>12}")

    panda = PandaScene()
    plain, plain_p90 = timed(panda.step, steps)
    row("panda", "no collision", plain, plain_p90, plain)
    pairs = len(panda.model.get_collision_pair_names())
    panda.solver.configure_collision_constraint(0.02, max_constraints=pairs)
    panda.solver.enable_timing_breakdown(True)
    modes = (k.CollisionTuningMode.PRECISE, k.CollisionTuningMode.BALANCED,
             k.CollisionTuningMode.SPEED)
    for mode in modes:
        panda.solver.set_collision_tuning_mode(mode)
        share, exact = [], []
        median, p90 = timed(panda.step, steps)
        # The collision share, from the solver's own breakdown.
        for _ in range(200):
            result = panda.solver.solve_velocity(panda.q)
            share.append(result.collision_constraint_time_ms * 1000.0)
            exact.append(result.collision_exact_distance_queries)
            panda.step()
        row("panda", f"collision, {mode.name}", median, p90, plain,
            f"{np.median(share):.1f}", f"{np.mean(exact):.1f}")
    panda.solver.enable_timing_breakdown(False)
    # The collision step as a user first writes it: rows at 2 cm with the
    # default preset (PRECISE) and row budget (one row).
    panda = PandaScene()
    plain, _ = timed(panda.step, steps)
    panda.solver.configure_collision_constraint(0.02)
    median, p90 = timed(panda.step, steps)
    row("panda", "collision, defaults", median, p90, plain)

    talos = TalosScene()
    plain, plain_p90 = timed(talos.step, steps)
    row("talos", "no balance rows", plain, plain_p90, plain)
    left = talos.model.get_frame_pose(TalosScene.FEET[0]).translation
    right = talos.model.get_frame_pose(TalosScene.FEET[1]).translation
    polygon = np.array([[left[0] - 0.08, right[1] - 0.05], [left[0] + 0.12, right[1] - 0.05],
                        [left[0] + 0.12, left[1] + 0.05], [left[0] - 0.08, left[1] + 0.05]])
    height = talos.model.get_com_position()[2] - left[2]
    talos.solver.configure_com_constraint(polygon, 0.1)
    median, p90 = timed(talos.step, steps)
    row("talos", "CoM support polygon", median, p90, plain)
    talos.solver.configure_capture_point_constraint(polygon, 0.1, height=height)
    median, p90 = timed(talos.step, steps)
    row("talos", "CoM polygon + capture point", median, p90, plain)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=3000, help="timed steps per case")
    parser.add_argument("--scenes", nargs="+", choices=list(SCENES), default=list(SCENES),
                        help="scenes to time (all by default)")
    parser.add_argument("--no-extra-cases", action="store_true",
                        help="skip the collision and balance cases")
    args = parser.parse_args()
    print(f"{'scene':12}{'case':28}{'median us':>11}{'p90 us':>10}{'x floor':>9}")
    for scene in (SCENES[name]() for name in args.scenes):
        floor_median, floor_p90 = timed(scene.floor, args.steps)
        step_median, step_p90 = timed(scene.step, args.steps)
        qp_median, qp_p90 = timed(qp_call(scene), args.steps)
        # The same step with directions damped only below 1e-3.
        scene.solver.set_tolerance(1e-3)
        loose_median, loose_p90 = timed(scene.step, args.steps)
        scene.solver.set_tolerance(0.1)
        for case, median, p90 in (("floor: pin FK + Jacobians", floor_median, floor_p90),
                                  ("velocity-IK step", step_median, step_p90),
                                  ("  with set_tolerance(1e-3)", loose_median, loose_p90),
                                  ("one QP call, same rows", qp_median, qp_p90)):
            print(f"{scene.name:12}{case:28}{median:11.1f}{p90:10.1f}"
                  f"{median / floor_median:9.2f}")
        shares = pieces(scene, args.steps)
        print(f"{scene.name:12}{'pieces (median us)':28}" +
              "  ".join(f"{name} {value:.2f}" for name, value in shares.items()))
        (target, drift), (target_max, drift_max) = tracking(scene, args.steps)
        talos = isinstance(scene, TalosScene)
        line = f"{'CoM' if talos else 'hand'} to target {target:.1f} (max {target_max:.1f})"
        if talos:
            line += f", feet drift {drift:.2f} (max {drift_max:.2f})"
        print(f"{scene.name:12}{'tracking error (mm)':28}{line}")
    if not args.no_extra_cases:
        collision_and_balance_cases(args.steps)


if __name__ == "__main__":
    main()
