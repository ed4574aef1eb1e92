import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pinocchio as pin
import pytest
from conftest import MIXED_JOINTS, MODELS, PLANAR_ARM, example_robot_path, random_configuration
from kivarno import _kivarno_impl as k

SLIDING_BLOCKS = str(MODELS / "sliding_blocks.urdf")
KEYS = ["name", "parent_frame", "parent_joint", "placement_translation", "placement_rotation",
        "geometry_type", "params"]


def planar_arm_pair_distance(q):
    """Distance from the base box (half extents 0.1, 0.2, 0.3) to the tip sphere (radius 0.1)."""
    cx = np.cos(q[0]) + 0.5 * np.cos(q[0] + q[1])
    cy = np.sin(q[0]) + 0.5 * np.sin(q[0] + q[1])
    return np.hypot(max(abs(cx) - 0.1, 0.0), max(abs(cy) - 0.2, 0.0)) - 0.1


def test_adjacent_bodies_are_not_paired():
    model = k.RobotModel(PLANAR_ARM)
    assert model.get_collision_geometry_names() == ["base_link_0", "link1_0", "link2_0"]
    assert model.get_collision_pair_names() == [("base_link_0", "link2_0")]


@pytest.mark.parametrize("q", [[0.0, 0.0], [0.0, 3.0], [1.2, -2.9], [-2.5, 2.0]])
def test_planar_arm_distance_is_analytic(q):
    model = k.RobotModel(PLANAR_ARM)
    model.update_configuration(np.array(q))
    expected = planar_arm_pair_distance(q)
    distances = model.compute_collision_distances()
    assert isinstance(distances, list) and len(distances) == 1
    assert distances[0] == pytest.approx(expected, abs=1e-9)
    assert model.compute_min_collision_distance() == pytest.approx(expected, abs=1e-9)
    assert model.check_collision(expected + 1e-6) is True
    assert model.check_collision(min_distance=expected - 1e-6) is False
    assert model.check_collision() is False


@pytest.mark.parametrize("x, expected", [(0.15, -0.05), (0.2, 0.0), (0.5, 0.3)])
def test_overlap_gives_negative_distance_and_a_collision(x, expected):
    model = k.RobotModel(SLIDING_BLOCKS)
    model.update_configuration(np.array([x, 0.0]))
    distances = model.compute_collision_distances()
    assert distances[0] == pytest.approx(expected, abs=1e-6)
    assert model.check_collision() is (expected <= 1e-6)
    assert model.check_collision(0.0) is model.check_collision()


def test_nan_threshold_is_rejected_instead_of_reporting_no_collision():
    model = k.RobotModel(SLIDING_BLOCKS)
    model.update_configuration(np.array([0.1, 0.0]))
    assert model.check_collision() is True
    with pytest.raises(ValueError, match="min_distance"):
        model.check_collision(float("nan"))


def test_reduced_model_keeps_pairs_of_links_that_are_not_neighbours():
    # Locking the shoulder welds link1 to the base; base and link2 are still
    # two links apart and move relative to each other through the elbow.
    reduced = k.RobotModel(PLANAR_ARM, ["elbow"])
    assert reduced.get_collision_pair_names() == [("base_link_0", "link2_0")]
    reduced.update_configuration(np.array([3.0]))
    assert reduced.compute_collision_distances()[0] == pytest.approx(
        planar_arm_pair_distance([0.0, 3.0]), abs=1e-9)


def test_without_collision_geometry_there_is_nothing_to_hit():
    model = k.RobotModel(MIXED_JOINTS)
    assert model.get_collision_geometry_names() == []
    assert model.get_collision_pair_names() == []
    assert model.compute_collision_distances() == []
    assert model.compute_min_collision_distance() == float("inf")
    assert model.check_collision(1e9) is False
    assert model.get_collision_geometries() == []


@pytest.mark.parametrize(
    "exclusion",
    [("base_link", "link2"), ("link2", "base_link"), ("base_link_0", "link2_0"), ("link2_0", "base_link")],
)
def test_exclusions_match_links_or_geometries_either_way_round(exclusion):
    model = k.RobotModel(PLANAR_ARM)
    model.update_configuration(np.array([0.3, 0.4]))
    model.apply_collision_exclusions([exclusion])
    assert model.get_collision_pair_names() == []
    assert model.compute_collision_distances() == []
    assert model.compute_min_collision_distance() == float("inf")


def test_exclusion_of_one_geometry_keeps_the_others_and_their_distances():
    model = k.RobotModel(SLIDING_BLOCKS)
    model.update_configuration(np.array([0.15, 0.0]))
    model.apply_collision_exclusions([("base_link", "block_0")])
    assert model.get_collision_pair_names() == [("base_link_0", "block_1")]
    # Capsule axis from z = 0.8 to 1.2 at x = 0.15, radius 0.05; box corner at x = 0.1, z = 0.1.
    assert model.compute_collision_distances() == pytest.approx([np.hypot(0.05, 0.7) - 0.05], abs=1e-6)
    assert model.check_collision() is False
    # Excluding a pair that is already gone, or that never existed, changes nothing.
    model.apply_collision_exclusions([("base_link", "block_0"), ("carriage", "block")])
    assert model.get_collision_pair_names() == [("base_link_0", "block_1")]


def test_unknown_exclusion_name_raises_and_removes_nothing():
    model = k.RobotModel(PLANAR_ARM)
    with pytest.raises(ValueError, match="'lnk2'"):
        model.apply_collision_exclusions([("base_link", "link2"), ("base_link", "lnk2")])
    assert model.get_collision_pair_names() == [("base_link_0", "link2_0")]


@pytest.mark.parametrize("pairs", ["ab", [("a",)], [("base_link", 1)], [["a", "b", "c"]]])
def test_exclusions_must_be_pairs_of_names(pairs):
    with pytest.raises(TypeError):
        k.RobotModel(PLANAR_ARM).apply_collision_exclusions(pairs)


def test_geometry_descriptions_of_primitives():
    geometries = k.RobotModel(PLANAR_ARM).get_collision_geometries()
    assert [list(g) for g in geometries] == [KEYS] * 3
    box, cylinder, sphere = geometries
    assert (box["name"], box["parent_frame"], box["parent_joint"], box["geometry_type"]) == (
        "base_link_0", "base_link", 0, "box")
    assert list(box["params"]) == ["half_extents"]
    np.testing.assert_allclose(box["params"]["half_extents"], [0.1, 0.2, 0.3])
    assert cylinder["geometry_type"] == "cylinder"
    assert list(cylinder["params"].items()) == [("radius", 0.05), ("half_length", pytest.approx(0.4))]
    assert (sphere["parent_frame"], sphere["parent_joint"]) == ("link2", 2)
    assert sphere["params"] == {"radius": 0.1}
    np.testing.assert_allclose(cylinder["placement_translation"], [0.5, 0.0, 0.0])
    np.testing.assert_allclose(cylinder["placement_rotation"], pin.rpy.rpyToMatrix(0, np.pi / 2, 0), atol=1e-12)
    assert cylinder["placement_rotation"].flags.f_contiguous


def test_capsule_description_keeps_its_key_order():
    capsule = k.RobotModel(SLIDING_BLOCKS).get_collision_geometries()[2]
    assert capsule["geometry_type"] == "capsule"
    assert list(capsule["params"].items()) == [("radius", 0.05), ("half_length", pytest.approx(0.2))]


def test_geometry_descriptions_are_copies():
    model = k.RobotModel(PLANAR_ARM)
    first = model.get_collision_geometries()
    first[1]["placement_translation"][0] = 42.0
    first[0]["params"]["half_extents"][:] = 0.0
    second = model.get_collision_geometries()
    assert second[1]["placement_translation"][0] == 0.5
    np.testing.assert_allclose(second[0]["params"]["half_extents"], [0.1, 0.2, 0.3])


# --- Real robots with meshes ------------------------------------------------------


def pinocchio_distances(pair, names, q):
    """Distances of the named geometry pairs computed by Pinocchio's own bindings."""
    package_dirs = [str(directory) for directory in Path(pair.path).resolve().parents]
    geometry = pin.buildGeomFromUrdf(pair.pin_model, pair.path, pin.COLLISION, package_dirs=package_dirs)
    for first, second in names:
        geometry.addCollisionPair(pin.CollisionPair(geometry.getGeometryId(first), geometry.getGeometryId(second)))
    geometry_data = geometry.createData()
    pin.computeDistances(pair.pin_model, pair.pin_data, geometry, geometry_data, q)
    return [result.min_distance for result in geometry_data.distanceResults]


@pytest.mark.parametrize("robot", ["panda", "talos"])
def test_meshes_load_and_distances_match_pinocchio(robot, request, rng):
    pair = request.getfixturevalue(robot)
    model = k.RobotModel(pair.path, pair.floating_base)
    assert model.has_collision_geometry()
    names = model.get_collision_pair_names()
    assert len(names) > 50
    assert all(isinstance(n, tuple) and len(n) == 2 for n in names)
    # Meshes load as bounding-volume hierarchies.
    assert "convex" in {g["geometry_type"] for g in model.get_collision_geometries()}

    q = random_configuration(pair.pin_model, rng)
    model.update_configuration(q)
    ours = model.compute_collision_distances()
    theirs = pinocchio_distances(pair, names, q)
    np.testing.assert_allclose(ours, theirs, rtol=1e-4, atol=1e-6)
    assert model.compute_min_collision_distance() == pytest.approx(min(ours))
    assert model.check_collision() is (min(ours) <= 0.0)


def test_default_pairs_are_pinocchios_all_pairs_less_neighbours(panda):
    package_dirs = [str(directory) for directory in Path(panda.path).resolve().parents]
    geometry = pin.buildGeomFromUrdf(panda.pin_model, panda.path, pin.COLLISION, package_dirs=package_dirs)
    geometry.addAllCollisionPairs()
    objects, parents = geometry.geometryObjects, panda.pin_model.parents

    def neighbours(pair):
        a, b = objects[pair.first].parentJoint, objects[pair.second].parentJoint
        return parents[a] == b or parents[b] == a

    expected = [(objects[p.first].name, objects[p.second].name)
                for p in geometry.collisionPairs if not neighbours(p)]
    assert k.RobotModel(panda.path).get_collision_pair_names() == expected


def test_reduced_real_robot_keeps_every_pair_whose_links_still_move_apart():
    # Locking the fingers welds them to the hand: the pairs between the two
    # fingers go, those between the fingers and link6 stay.
    path = example_robot_path("panda")
    full = k.RobotModel(path)
    reduced = k.RobotModel(path, [f"panda_joint{i}" for i in range(1, 8)])
    body = {g["name"]: g["parent_joint"] for g in reduced.get_collision_geometries()}
    expected = [p for p in full.get_collision_pair_names() if body[p[0]] != body[p[1]]]
    assert reduced.get_collision_pair_names() == expected
    assert ("panda_link6_0", "panda_leftfinger_0") in expected

    arm = np.array([0.3, -0.5, 0.2, -2.0, 0.1, 1.2, 0.7])
    reduced.update_configuration(arm)
    full.update_configuration(np.concatenate([arm, np.zeros(full.nq - 7)]))
    full_distances = dict(zip(full.get_collision_pair_names(), full.compute_collision_distances(), strict=True))
    np.testing.assert_allclose(reduced.compute_collision_distances(),
                               [full_distances[p] for p in expected], rtol=1e-5, atol=1e-6)


def test_srdf_style_exclusions_on_a_real_robot():
    path = example_robot_path("panda")
    model = k.RobotModel(path)
    srdf = Path(path).parents[1] / "srdf" / "panda.srdf"
    disabled = [(e.get("link1"), e.get("link2")) for e in ET.parse(srdf).getroot().iter("disable_collisions")]
    before = len(model.get_collision_pair_names())
    model.apply_collision_exclusions(disabled)
    remaining = model.get_collision_pair_names()
    assert 0 < len(remaining) < before
    frame_of = {g["name"]: g["parent_frame"] for g in model.get_collision_geometries()}
    disabled_links = {frozenset(p) for p in disabled}
    assert not any(frozenset((frame_of[a], frame_of[b])) in disabled_links for a, b in remaining)
    model.update_configuration(np.zeros(model.nq))
    assert len(model.compute_collision_distances()) == len(remaining)
