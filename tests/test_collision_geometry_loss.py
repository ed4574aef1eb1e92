"""A description whose collision meshes cannot be found still loads (without
collision geometry), and every later error that needs that geometry says
which meshes were missing and where they were looked for."""

import pathlib
import re
import shutil
import xml.etree.ElementTree as ET

import pytest
from kivarno import _kivarno_impl as k
from support.task_helpers import MIXED_JOINTS, PLANAR_ARM, example_robot

PANDA = "panda_description/urdf/panda.urdf"

LINK = """
  <link name="{name}">
    <inertial><mass value="1.0"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial>
    <collision><geometry>{geometry}</geometry></collision>
  </link>"""
JOINT = """
  <joint name="{name}" type="revolute">
    <parent link="{parent}"/><child link="{child}"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" velocity="1" effort="1"/>
  </joint>"""


def two_link_arm(directory, first, second):
    """A base and two links on revolute joints; the base carries a box."""
    text = (
        '<robot name="arm">'
        + LINK.format(name="base", geometry='<box size="1 1 1"/>')
        + LINK.format(name="upper", geometry=first)
        + LINK.format(name="lower", geometry=second)
        + JOINT.format(name="j1", parent="base", child="upper")
        + JOINT.format(name="j2", parent="upper", child="lower")
        + "</robot>"
    )
    path = directory / "arm.urdf"
    path.write_text(text)
    return str(path)


def mesh(filename):
    return f'<mesh filename="{filename}"/>'


def looked_for(path, directory):
    """The note on a mesh looked up in the directories: where, and the fix."""
    package = path.split("/")[0]
    return (
        f"(looked for '{path}' in '{directory}' and every directory above it, then in the "
        "directories of ROS_PACKAGE_PATH and the share/ directories of AMENT_PREFIX_PATH; keep "
        "the description inside its package tree, or add the directory that holds "
        f"'{package}' to ROS_PACKAGE_PATH)"
    )


@pytest.fixture(scope="module", autouse=True)
def no_ros_package_paths():
    """Pinocchio also looks for packages in these; the tests set them themselves."""
    with pytest.MonkeyPatch.context() as patch:
        patch.delenv("ROS_PACKAGE_PATH", raising=False)
        patch.delenv("AMENT_PREFIX_PATH", raising=False)
        yield


def refusals(model):
    """The message of every call that needs collision geometry."""
    calls = [
        lambda: k.KinematicsSolver(model).configure_collision_constraint(0.05),
        lambda: k.AccelerationSolver(model).configure_collision_constraint(
            k.CollisionConstraintDefinition(), k.CollisionConstraintAccelerationPolicy()
        ),
        lambda: model.apply_collision_exclusions([("upper_0", "lower_0")]),
    ]
    messages = []
    for call in calls:
        with pytest.raises(ValueError) as refused:
            call()
        messages.append(str(refused.value))
    return messages


@pytest.fixture(scope="module")
def copied_panda(tmp_path_factory):
    """Panda's URDF copied away from its package tree: no mesh resolves."""
    directory = tmp_path_factory.mktemp("panda")
    shutil.copy(example_robot(PANDA), directory / "panda.urdf")
    return directory, k.RobotModel(str(directory / "panda.urdf"))


def test_copied_panda_loads_for_kinematics_and_names_its_missing_meshes(copied_panda):
    directory, model = copied_panda
    assert model.nq == 9 and model.has_frame("panda_hand")
    assert not model.has_collision_geometry() and model.get_collision_geometry_names() == []
    # Oracle: the distinct collision meshes of the description, in tree order.
    meshes = []
    for element in ET.parse(directory / "panda.urdf").iterfind(".//collision/geometry/mesh"):
        if element.get("filename") not in meshes:
            meshes.append(element.get("filename"))
    assert len(meshes) == 9  # the two fingers share theirs
    first = meshes[0]
    note = f"9 collision meshes could not be resolved, e.g. '{first}' " + looked_for(
        first.removeprefix("package://"), directory
    )
    assert first.endswith("/link0.stl")
    kinematics = "the robot model has no collision geometry: " + note
    with pytest.raises(ValueError, match="^" + re.escape(kinematics) + "$"):
        k.KinematicsSolver(model).configure_collision_constraint(0.05)
    with pytest.raises(ValueError, match="^" + re.escape(kinematics) + "$"):
        k.AccelerationSolver(model).configure_collision_constraint(
            k.CollisionConstraintDefinition(), k.CollisionConstraintAccelerationPolicy()
        )
    exclusion = "collision exclusion names neither a link nor a collision geometry: 'panda_link0_0'"
    with pytest.raises(ValueError, match="^" + re.escape(exclusion + ": " + note) + "$"):
        model.apply_collision_exclusions([("panda_link0_0", "panda_link1_0")])


@pytest.mark.parametrize(
    "variable, directory",
    [
        ("ROS_PACKAGE_PATH", "share"),
        ("AMENT_PREFIX_PATH", "."),
    ],
)
def test_copied_panda_loads_its_meshes_once_the_package_path_is_set(
    copied_panda, panda_arm_model, monkeypatch, variable, directory
):
    # What the note advises: the directory that holds 'example-robot-data'
    # (share/ of the installed prefix).
    share = example_robot(PANDA).split("/example-robot-data/")[0]
    monkeypatch.setenv(variable, str(pathlib.Path(share, "..", directory).resolve()))
    model = k.RobotModel(str(copied_panda[0] / "panda.urdf"))
    assert model.get_collision_geometry_names() == panda_arm_model.get_collision_geometry_names()


def test_resolvable_panda_keeps_the_plain_messages(panda_arm_model):
    assert panda_arm_model.has_collision_geometry()
    definition = k.CollisionConstraintDefinition()
    pair = k.CollisionGeometryPair()
    pair.geometry_a, pair.geometry_b = "panda_link0_0", "nowhere"
    definition.include_pairs = [pair]
    with pytest.raises(ValueError, match="^the model has no collision geometry named 'nowhere'$"):
        k.AccelerationSolver(panda_arm_model).configure_collision_constraint(
            definition, k.CollisionConstraintAccelerationPolicy()
        )


@pytest.fixture(scope="module")
def panda_arm_model():
    return k.RobotModel(example_robot(PANDA))


def test_mesh_free_model_keeps_the_plain_message():
    model = k.RobotModel(MIXED_JOINTS)
    messages = refusals(model)
    assert messages[:2] == ["the robot model has no collision geometry"] * 2
    assert (
        messages[2]
        == "collision exclusion names neither a link nor a collision geometry: 'upper_0'"
    )
    # Geometry that did load needs no note.
    assert k.RobotModel(PLANAR_ARM).has_collision_geometry()


@pytest.mark.parametrize(
    "first, second, count, attempt",
    [
        (
            "package://nowhere/meshes/a.stl",
            "package://nowhere/meshes/a.stl",
            "1 collision mesh",
            "'package://nowhere/meshes/a.stl' " + looked_for("nowhere/meshes/a.stl", "{dir}"),
        ),
        (
            "meshes/a.stl",
            "package://nowhere/b.stl",
            "2 collision meshes",
            "'meshes/a.stl' " + looked_for("meshes/a.stl", "{dir}"),
        ),
        (
            "/no/such/dir/a.stl",
            "file:///no/such/dir/b.stl",
            "2 collision meshes",
            "'/no/such/dir/a.stl' (no file at '/no/such/dir/a.stl')",
        ),
        (
            "file:///no/such/dir/b.stl",
            '<sphere radius="0.1"/>',
            "1 collision mesh",
            "'file:///no/such/dir/b.stl' (no file at '/no/such/dir/b.stl')",
        ),
        (
            "http://example.org/a.stl",
            '<sphere radius="0.1"/>',
            "1 collision mesh",
            "'http://example.org/a.stl' (the scheme 'http' is not handled; name meshes by package://, file:// or a file path)",
        ),
    ],
)
def test_unresolved_meshes_are_counted_and_the_first_one_named(
    tmp_path, first, second, count, attempt
):
    geometry = [g if g.startswith("<") else mesh(g) for g in (first, second)]
    model = k.RobotModel(two_link_arm(tmp_path, *geometry))
    assert model.nv == 2 and not model.has_collision_geometry()
    note = f"{count} could not be resolved, e.g. " + attempt.format(dir=tmp_path)
    messages = refusals(model)
    assert messages[0] == "the robot model has no collision geometry: " + note
    assert messages[1] == messages[0]
    assert messages[2] == (
        "collision exclusion names neither a link nor a collision geometry: 'upper_0': " + note
    )


def test_resolved_meshes_are_not_reported(tmp_path):
    # The mesh beside the description resolves, the other does not.
    (tmp_path / "meshes").mkdir()
    shutil.copy(
        example_robot("panda_description/meshes/collision/link0.stl"), tmp_path / "meshes" / "a.stl"
    )
    model = k.RobotModel(two_link_arm(tmp_path, mesh("meshes/a.stl"), mesh("meshes/b.stl")))
    assert refusals(model)[0].endswith(
        ": 1 collision mesh could not be resolved, e.g. 'meshes/b.stl' "
        + looked_for("meshes/b.stl", tmp_path)
    )
    # Both present: the geometry loads.
    shutil.copy(tmp_path / "meshes" / "a.stl", tmp_path / "meshes" / "b.stl")
    loaded = k.RobotModel(two_link_arm(tmp_path, mesh("meshes/a.stl"), mesh("meshes/b.stl")))
    assert len(loaded.get_collision_geometry_names()) == 3


def test_a_mesh_that_cannot_be_read_is_reported_with_the_loaders_reason(tmp_path):
    (tmp_path / "broken.stl").write_bytes(b"not a mesh at all")
    model = k.RobotModel(two_link_arm(tmp_path, mesh("broken.stl"), '<sphere radius="0.1"/>'))
    message = refusals(model)[0]
    assert message.startswith(
        "the robot model has no collision geometry: the collision geometry could not be loaded ("
    )
