"""Independent collision distances for the collision tests: Pinocchio's own
Python bindings place the geometry, coal's Python bindings measure it (meshes
optionally as their convex hulls, as the solver takes them)."""

import pathlib
import sys

import coal
import pinocchio as pin
import pytest
from conftest import MODELS, example_robot_path

# Loaded first, so that the hooks share the installed core library and find
# the solver type registered.
from kivarno import _kivarno_impl as k

OBSTACLE_ARM = str(MODELS / "obstacle_arm.urdf")
PANDA_ARM_JOINTS = [f"panda_joint{i}" for i in range(1, 8)]

sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "native"))
try:
    import _kivarno_test_collision as hooks
except ImportError:  # built by the project's CMake build next to the tests
    hooks = None

needs_hooks = pytest.mark.skipif(
    hooks is None, reason="test-only collision hooks (tests/native) were not built")


# GJK's and EPA's tolerance for the oracle's queries. At coal's default (1e-6)
# a search may stop up to 1e-6 m short of the distance, and EPA on a cylinder
# centimetres off; far below it the answer is the distance itself (to
# rounding on polytopes, to about this on curved shapes).
CONVERGED_TOLERANCE = 1e-12


def converged(request):
    """A coal request with its searches run to convergence."""
    request.gjk_tolerance = request.epa_tolerance = CONVERGED_TOLERANCE
    return request


class PinCollision:
    """Signed distances of named geometry pairs, by pin and coal alone,
    each run to convergence."""

    def __init__(self, path, actuated=None, hulls=False, package_dirs=()):
        model = pin.buildModelFromUrdf(path)
        geometry = pin.buildGeomFromUrdf(model, path, pin.COLLISION, package_dirs=list(package_dirs))
        if actuated is not None:
            locked = [model.getJointId(name) for name in model.names[1:] if name not in actuated]
            model, geometry = pin.buildReducedModel(model, geometry, locked, pin.neutral(model))
        if hulls:
            for obj in geometry.geometryObjects:
                if isinstance(obj.geometry, coal.BVHModelBase):
                    obj.geometry.buildConvexHull(False, "")
                    obj.geometry = obj.geometry.convex
        self.model, self.geometry = model, geometry
        self.data = model.createData()
        self.geometry_data = self._geometry_data()
        self.index = {obj.name: i for i, obj in enumerate(geometry.geometryObjects)}

    def _geometry_data(self):
        data = self.geometry.createData()
        for request in data.distanceRequests:
            converged(request)
        return data

    def place(self, q):
        pin.updateGeometryPlacements(self.model, self.data, self.geometry, self.geometry_data, q)

    def query(self, a, b):
        """(distance, point on a, point on b) at the last placement."""
        ia, ib = self.index[a], self.index[b]
        request, result = converged(coal.DistanceRequest()), coal.DistanceResult()
        transforms = [self.geometry_data.oMg[i] for i in (ia, ib)]
        coal.distance(
            self.geometry.geometryObjects[ia].geometry,
            coal.Transform3s(transforms[0].rotation, transforms[0].translation),
            self.geometry.geometryObjects[ib].geometry,
            coal.Transform3s(transforms[1].rotation, transforms[1].translation),
            request, result)
        return result.min_distance, result.getNearestPoint1(), result.getNearestPoint2()

    def use_pairs(self, pairs):
        """Restricts min_distance to the given named pairs."""
        self.geometry.removeAllCollisionPairs()
        for a, b in pairs:
            self.geometry.addCollisionPair(pin.CollisionPair(self.index[a], self.index[b]))
        self.geometry_data = self._geometry_data()

    def min_distance(self, q):
        """Smallest distance over the pairs of use_pairs, in one call."""
        self.place(q)
        pin.computeDistances(self.geometry, self.geometry_data)
        return min(result.min_distance for result in self.geometry_data.distanceResults)

    def distances(self, q, pairs):
        self.place(q)
        return {pair: self.query(*pair)[0] for pair in pairs}


def panda_path():
    return example_robot_path("panda")


def panda_package_dirs(path):
    # package://example-robot-data/robots/... resolves from share/
    return [str(pathlib.Path(path).parents[4])]


def arm_solver(model, dt=0.01):
    solver = k.KinematicsSolver(model)
    solver.dt = dt
    return solver


def row_min_distance(lower, distance, dt):
    """The minimum distance an approach row encodes: lower = -(d - m) / dt."""
    return distance + lower * dt


def rollout(model, solver, q, steps, each=None):
    """Velocity-IK loop; each(step, q, result) sees every state reached."""
    for step in range(steps):
        result = solver.solve_velocity(q)
        q = model.integrate(q, result.joint_velocities, solver.dt)
        model.update_configuration(q)
        if each is not None:
            each(step, q, result)
    return q


