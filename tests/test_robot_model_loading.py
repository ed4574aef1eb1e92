import gc
import os
import pathlib
import shutil

import numpy as np
import pinocchio as pin
import pytest
from conftest import MIXED_JOINTS, PLANAR_ARM, PLANAR_ARM_XACRO, example_robot_path
from kivarno import _kivarno_impl as k


def test_planar_arm_loads_with_its_sizes_and_state():
    model = k.RobotModel(PLANAR_ARM)
    assert (model.nq, model.nv, model.is_floating_base) == (2, 2, False)
    assert model.urdf_path == PLANAR_ARM
    np.testing.assert_array_equal(model.get_current_configuration(), [0.0, 0.0])
    np.testing.assert_array_equal(model.get_current_velocity(), [0.0, 0.0])
    assert repr(model) == "RobotModel(nq=2, nv=2, floating_base=False, frames=8)"


def test_floating_base_adds_a_free_flyer_root():
    model = k.RobotModel(PLANAR_ARM, True)
    assert (model.nq, model.nv, model.is_floating_base) == (9, 8, True)
    assert model.get_joint_names()[0] == "root_joint"
    assert repr(model) == f"RobotModel(nq=9, nv=8, floating_base=True, frames={len(model.get_frame_names())})"
    # Neutral holds the identity quaternion, not zeros.
    np.testing.assert_array_equal(model.get_current_configuration()[3:7], [0, 0, 0, 1])
    assert model.controlled_joint_names == ["shoulder", "elbow"]
    assert model.controlled_joint_indices == {"shoulder": 6, "elbow": 7}


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((PLANAR_ARM, 1), {}),
        ((PLANAR_ARM,), {"floating_base": 1}),
        ((pathlib.Path(PLANAR_ARM),), {}),
        ((PLANAR_ARM.encode(),), {}),
        ((), {}),
        ((PLANAR_ARM, "shoulder"), {}),
        ((PLANAR_ARM, ["shoulder", 3]), {}),
    ],
)
def test_arguments_that_do_not_convert_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        k.RobotModel(*args, **kwargs)


def test_second_positional_selects_the_overload():
    assert k.RobotModel(PLANAR_ARM, True).is_floating_base
    reduced = k.RobotModel(PLANAR_ARM, ["elbow"])
    assert (reduced.nq, reduced.is_floating_base) == (1, False)
    assert k.RobotModel(PLANAR_ARM, ("shoulder", "elbow")).nq == 2


@pytest.mark.parametrize("contents", [None, "", "<robot name='x'><link name='a'>", "not xml at all"])
def test_missing_or_malformed_file_raises_value_error_naming_it(tmp_path, contents):
    path = tmp_path / "robot.urdf"
    if contents is not None:
        path.write_text(contents)
    with pytest.raises(ValueError, match="robot.urdf"):
        k.RobotModel(str(path))


@pytest.mark.parametrize("load", [k.RobotModel, k.RobotModel.from_xacro], ids=["urdf", "xacro"])
def test_path_with_nul_character_is_rejected_not_cut_short(load):
    # The operating system would stop at the NUL and open the file before it.
    path = PLANAR_ARM if load is k.RobotModel else PLANAR_ARM_XACRO
    with pytest.raises(ValueError, match="NUL"):
        load(path + "\0.bak")


def test_a_directory_is_not_a_description_file(tmp_path):
    with pytest.raises(ValueError, match="not found"):
        k.RobotModel(str(tmp_path))


def test_reduced_model_locks_the_other_joints_at_neutral(rng):
    full = pin.buildModelFromUrdf(MIXED_JOINTS)
    locked = [full.getJointId("spin")]
    pin_reduced = pin.buildReducedModel(full, locked, pin.neutral(full))
    pin_data = pin_reduced.createData()

    reduced = k.RobotModel(MIXED_JOINTS, ["wrist", "slide"])
    assert (reduced.nq, reduced.nv) == (2, 2)
    assert reduced.get_joint_names() == ["slide", "wrist"]
    assert reduced.controlled_joint_indices == {"slide": 0, "wrist": 1}
    for _ in range(3):
        q = rng.uniform(-0.5, 0.5, 2)
        reduced.update_configuration(q)
        pin.framesForwardKinematics(pin_reduced, pin_data, q)
        np.testing.assert_allclose(
            reduced.get_frame_pose("tip").homogeneous(),
            pin_data.oMf[pin_reduced.getFrameId("tip")].homogeneous,
            atol=1e-12,
        )


def test_reduced_floating_base_keeps_the_root():
    reduced = k.RobotModel(PLANAR_ARM, ["elbow"], True)
    assert (reduced.nq, reduced.nv) == (8, 7)
    assert reduced.get_joint_names() == ["root_joint", "elbow"]


@pytest.mark.parametrize("names", [["shoulder", "wrist"], ["universe"], [""]])
def test_reduced_model_rejects_unknown_joint_names(names):
    with pytest.raises(ValueError, match="unknown joint"):
        k.RobotModel(PLANAR_ARM, names)


def test_reduced_real_robot_keeps_its_meshes():
    path = example_robot_path("panda")
    arm = [f"panda_joint{i}" for i in range(1, 8)]
    reduced = k.RobotModel(path, arm)
    assert (reduced.nq, reduced.nv) == (7, 7)
    assert reduced.has_collision_geometry()
    assert len(reduced.get_collision_geometry_names()) == len(
        k.RobotModel(path).get_collision_geometry_names()
    )
    assert np.isfinite(reduced.compute_min_collision_distance())


# --- XACRO -----------------------------------------------------------------------


def test_xacro_model_matches_the_urdf_it_expands_to(rng):
    from_xacro = k.RobotModel.from_xacro(PLANAR_ARM_XACRO)
    from_urdf = k.RobotModel(PLANAR_ARM)
    assert isinstance(from_xacro, k.RobotModel)
    assert (from_xacro.nq, from_xacro.nv, from_xacro.is_floating_base) == (2, 2, False)
    assert from_xacro.urdf_path == PLANAR_ARM_XACRO
    assert from_xacro.get_frame_names() == from_urdf.get_frame_names()
    assert from_xacro.get_total_mass() == pytest.approx(from_urdf.get_total_mass())
    q = rng.uniform(-1, 1, 2)
    for model in (from_xacro, from_urdf):
        model.update_configuration(q)
    np.testing.assert_allclose(
        from_xacro.get_frame_pose("tool").homogeneous(),
        from_urdf.get_frame_pose("tool").homogeneous(),
        atol=1e-12,
    )


def test_from_xacro_is_static_and_takes_floating_base():
    model = k.RobotModel(PLANAR_ARM)
    floating = model.from_xacro(PLANAR_ARM_XACRO, floating_base=True)
    assert (floating.nq, floating.is_floating_base) == (9, True)


def test_xacro_path_is_never_read_as_an_option_or_shell_syntax(tmp_path, monkeypatch):
    # Names the shell or xacro's own command line would act on.
    odd_names = ["-o", "--deps", "x:=y.xacro", "a; touch marker", "$(touch marker).xacro"]
    monkeypatch.chdir(tmp_path)
    for name in odd_names:
        shutil.copy(PLANAR_ARM_XACRO, tmp_path / name)
        model = k.RobotModel.from_xacro(name)
        assert model.nq == 2, name
    assert not (tmp_path / "marker").exists()
    assert sorted(os.listdir(tmp_path)) == sorted(odd_names)


def test_local_file_cannot_stand_in_for_the_xacro_package(tmp_path, monkeypatch):
    (tmp_path / "xacro.py").write_text("raise SystemExit('impostor')\n")
    shutil.copy(PLANAR_ARM_XACRO, tmp_path / "arm.xacro")
    monkeypatch.chdir(tmp_path)
    assert k.RobotModel.from_xacro("arm.xacro").nq == 2


def test_missing_xacro_file_raises_value_error(tmp_path):
    with pytest.raises(ValueError, match="missing.xacro"):
        k.RobotModel.from_xacro(str(tmp_path / "missing.xacro"))


def test_failed_xacro_expansion_raises_runtime_error_with_xacro_message(tmp_path):
    path = tmp_path / "broken.xacro"
    path.write_text(
        '<robot name="r" xmlns:xacro="http://www.ros.org/wiki/xacro">'
        '<link name="${undefined_property}"/></robot>'
    )
    with pytest.raises(RuntimeError, match="undefined_property"):
        k.RobotModel.from_xacro(str(path))


@pytest.mark.parametrize("bad", [pathlib.Path(PLANAR_ARM_XACRO), PLANAR_ARM_XACRO.encode()])
def test_from_xacro_accepts_only_str(bad):
    with pytest.raises(TypeError):
        k.RobotModel.from_xacro(bad)


# --- Stored state ------------------------------------------------------------------


def test_configuration_views_share_the_stored_vector():
    model = k.RobotModel(PLANAR_ARM)
    first = model.get_current_configuration()
    second = model.get_current_configuration()
    first[0] = 0.7
    assert second[0] == 0.7
    assert model.get_current_configuration()[0] == 0.7
    # An update writes into the same storage, so old views follow it.
    model.update_configuration(np.array([0.1, 0.2]))
    np.testing.assert_array_equal(first, [0.1, 0.2])
    model.update_kinematics(np.array([0.3, 0.4]), np.array([1.0, -1.0]))
    velocity = model.get_current_velocity()
    np.testing.assert_array_equal(velocity, [1.0, -1.0])
    assert velocity.flags.writeable and velocity.dtype == np.float64


def test_configuration_view_keeps_the_model_alive():
    view = k.RobotModel(PLANAR_ARM).get_current_configuration()
    gc.collect()
    view[1] = 2.5
    np.testing.assert_array_equal(view, [0.0, 2.5])


def test_update_kinematics_without_velocity_keeps_the_stored_velocity():
    model = k.RobotModel(PLANAR_ARM)
    model.update_kinematics(np.zeros(2), np.array([0.5, 0.25]))
    model.update_kinematics(np.array([0.1, 0.1]))
    np.testing.assert_array_equal(model.get_current_velocity(), [0.5, 0.25])
    np.testing.assert_array_equal(model.get_current_configuration(), [0.1, 0.1])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.update_configuration(np.zeros(3)), "q must have size nq \\(2\\), got 3"),
        (lambda m: m.update_configuration(np.zeros(0)), "q must have size nq"),
        (lambda m: m.update_kinematics(np.zeros(2), np.zeros(5)), "v must have size nv"),
        (lambda m: m.update_configuration(np.array([np.nan, 0.0])), "q must hold finite"),
        (lambda m: m.update_kinematics(np.zeros(2), np.array([np.inf, 0])), "v must hold finite"),
    ],
)
def test_bad_state_is_rejected_and_the_state_kept(call, message):
    model = k.RobotModel(PLANAR_ARM)
    model.update_kinematics(np.array([0.2, 0.3]), np.array([1.0, 2.0]))
    with pytest.raises(ValueError, match=message):
        call(model)
    np.testing.assert_array_equal(model.get_current_configuration(), [0.2, 0.3])
    np.testing.assert_array_equal(model.get_current_velocity(), [1.0, 2.0])


@pytest.mark.parametrize(
    "path, floating_base, zero_block",
    [(PLANAR_ARM, True, slice(3, 7)), (MIXED_JOINTS, False, "continuous")],
    ids=["free-flyer quaternion", "continuous cos/sin"],
)
def test_configuration_with_a_zero_rotation_is_rejected(path, floating_base, zero_block):
    model = k.RobotModel(path, floating_base)
    q = model.neutral_configuration()
    model.update_configuration(q)
    if zero_block == "continuous":
        index = next(
            model.get_joint_config_index(name)
            for name in model.get_joint_names()
            if model.get_joint_config_size(name) == 2
        )
        zero_block = slice(index, index + 2)
    bad = q.copy()
    bad[zero_block] = 0.0
    with pytest.raises(ValueError, match="zero quaternion or cos/sin pair"):
        model.update_configuration(bad)
    np.testing.assert_array_equal(model.get_current_configuration(), q)
    # A non-unit but non-zero block still names a rotation and is taken as given.
    scaled = q.copy()
    scaled[zero_block] *= 2.0
    model.update_configuration(scaled)


def test_state_vectors_accept_other_dtypes_and_strides_but_not_lists():
    model = k.RobotModel(PLANAR_ARM)
    model.update_configuration(np.array([0.5, 0.25], dtype=np.float32))
    np.testing.assert_allclose(model.get_current_configuration(), [0.5, 0.25])
    model.update_configuration(np.arange(4.0)[::2])
    np.testing.assert_array_equal(model.get_current_configuration(), [0.0, 2.0])
    with pytest.raises(TypeError):
        model.update_configuration([0.0, 0.0])


# --- Properties ------------------------------------------------------------------


def test_has_collision_geometry_is_a_method():
    assert k.RobotModel(PLANAR_ARM).has_collision_geometry() is True
    assert k.RobotModel(MIXED_JOINTS).has_collision_geometry() is False
    assert callable(k.RobotModel(PLANAR_ARM).has_collision_geometry)


def test_geometry_properties_are_none_without_geometry():
    model = k.RobotModel(MIXED_JOINTS)
    assert model.visual_model is None
    assert model.visual_data is None
    assert model.collision_model is None
    assert model.collision_data is None


@pytest.mark.parametrize("name", ["_pinocchio_model", "_pinocchio_data", "collision_model", "collision_data"])
def test_pinocchio_objects_need_a_registered_python_type(name):
    model = k.RobotModel(PLANAR_ARM)
    with pytest.raises(TypeError, match="Unable to convert function return value"):
        getattr(model, name)
    assert model.nq == 2


def test_controlled_joint_names_and_indices_are_independent_read_write_lists():
    model = k.RobotModel(MIXED_JOINTS)
    assert model.controlled_joint_names == ["spin", "slide", "wrist"]
    assert model.controlled_joint_indices == {"spin": 0, "slide": 1, "wrist": 2}

    model.controlled_joint_names = ("wrist", "not_a_joint")
    assert model.controlled_joint_names == ["wrist", "not_a_joint"]
    assert model.controlled_joint_indices == {"spin": 0, "slide": 1, "wrist": 2}

    model.controlled_joint_indices = {"wrist": -1}
    assert model.controlled_joint_indices == {"wrist": -1}
    assert model.controlled_joint_names == ["wrist", "not_a_joint"]
    model.controlled_joint_indices = {}
    assert model.controlled_joint_indices == {}


@pytest.mark.parametrize(
    "attribute, value",
    [
        ("controlled_joint_names", "wrist"),
        ("controlled_joint_names", ["wrist", 1]),
        ("controlled_joint_indices", {"wrist": 2**31}),
        ("controlled_joint_indices", {"wrist": 1.0}),
        ("controlled_joint_indices", {1: 1}),
    ],
)
def test_controlled_joint_setters_reject_bad_values_and_keep_the_old(attribute, value):
    model = k.RobotModel(MIXED_JOINTS)
    before = getattr(model, attribute)
    with pytest.raises(TypeError):
        setattr(model, attribute, value)
    assert getattr(model, attribute) == before


@pytest.mark.parametrize(
    "name, expected",
    [
        ("nq", "Number of configuration variables"),
        ("controlled_joint_indices", "Dictionary mapping joint names to indices"),
        ("nv", "Number of velocity variables"),
        ("is_floating_base", "Whether robot has floating base"),
        ("_pinocchio_model", "Internal Pinocchio model (for visualization)"),
        ("_pinocchio_data", "Internal Pinocchio data (for visualization)"),
        ("visual_model", "Visual geometry model (may be None)"),
        ("collision_model", "Collision geometry model (may be None)"),
        ("collision_data", "Collision geometry data (may be None)"),
        ("visual_data", "Visual geometry data (may be None)"),
        ("urdf_path", "Path to URDF file"),
        ("controlled_joint_names", "List of controlled joint names"),
    ],
)
def test_property_docstrings(name, expected):
    prop = k.RobotModel.__dict__[name]
    assert prop.__doc__ == expected
    if prop.fset is not None:  # a setter carries the same docstring
        assert prop.fset.__doc__.endswith("\n\n" + expected)
