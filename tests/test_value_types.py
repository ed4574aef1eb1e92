"""Option, target and configuration types: defaults, docstrings and the
behaviour of every field by its access kind."""

import gc
import math

import numpy as np
import pytest
from kivarno import _kivarno_impl as k
from support.value_type_tables import OPTION_FIELDS

FIELD_CASES = [
    pytest.param(cls_name, name, kind, default, doc, id=f"{cls_name}.{name}")
    for cls_name, fields in OPTION_FIELDS.items()
    for name, kind, default, doc in fields
]


def fields_of_kind(*kinds):
    return [case for case in FIELD_CASES if case.values[2] in kinds]


def snapshot(value):
    """A comparable copy of a field value (arrays may be views)."""
    if isinstance(value, np.ndarray):
        return ("array", value.shape, value.tolist())
    if isinstance(value, list):
        return ("list", list(value))
    if isinstance(value, float) and math.isnan(value):
        return ("nan",)
    return ("value", type(value), value)


# --- defaults, docstrings and registration order ----------------------------


@pytest.mark.parametrize("cls_name, name, kind, default, doc", FIELD_CASES)
def test_fresh_object_reads_the_default(cls_name, name, kind, default, doc):
    value = getattr(getattr(k, cls_name)(), name)
    if kind == "float":
        assert type(value) is float and value == default
    elif kind in ("int32", "int64", "uint32"):
        assert type(value) is int and value == default
    elif kind == "flag":
        assert value is default
    elif kind == "text":
        assert type(value) is str and value == default
    elif kind == "enum":
        assert value is k.TaskSolveMode[default]
    elif kind in ("int_list", "float_list"):
        assert type(value) is list and value == default
    elif kind in ("vector_view", "fixed_view3"):
        assert value.dtype == np.float64 and value.ndim == 1
        np.testing.assert_array_equal(value, default)
    elif kind == "fixed_view44":
        assert value.dtype == np.float64 and value.flags.f_contiguous
        np.testing.assert_array_equal(value, np.eye(4))
    elif kind.startswith("optional_"):
        assert value is None
    elif kind == "nested_record":
        assert type(value) is getattr(k, default)
    else:
        pytest.fail(f"unknown kind {kind}")


@pytest.mark.parametrize("owner", ["PositionIKOptions", "PositionStepOptions"])
def test_embedded_torso_constraint_holds_its_own_defaults(owner):
    torso = getattr(k, owner)().torso_constraint
    for name, _, default, _ in OPTION_FIELDS["TorsoPoseConstraintOptions"]:
        value = getattr(torso, name)
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(value, default, err_msg=name)
        elif name != "velocity_box_headroom":
            assert value == default, name
    headroom = torso.velocity_box_headroom
    assert (headroom.enabled, headroom.fraction, headroom.activation_margin) == (False, 0.1, 0.01)


@pytest.mark.parametrize("cls_name, name, kind, default, doc", FIELD_CASES)
def test_property_docstring_on_getter_and_setter(cls_name, name, kind, default, doc):
    prop = vars(getattr(k, cls_name))[name]
    assert isinstance(prop, property)
    assert prop.fset is not None, "option fields are read-write"
    for accessor in (prop.fget, prop.fset):
        # nanobind puts the signature first; the docstring follows a blank line.
        assert accessor.__doc__.split("\n\n", 1)[1:] == ([doc] if doc else [])
    if doc:
        assert prop.__doc__ == doc


VECTOR = "numpy.ndarray[dtype=float64, shape=(*), order='C']"
ANNOTATIONS = {  # kind: (getter's return, setter's argument)
    "float": ("float", "float"),
    "int32": ("int", "int"),
    "int64": ("int", "int"),
    "uint32": ("int", "int"),
    "flag": ("bool", "bool"),
    "text": ("str", "str"),
    "enum": ("TaskSolveMode", "TaskSolveMode"),
    "int_list": ("list[int]", "collections.abc.Sequence[int]"),
    "float_list": ("list[float]", "collections.abc.Sequence[float]"),
    "vector_view": (VECTOR, VECTOR),
    "fixed_view3": ("numpy.ndarray[dtype=float64, shape=(3), order='C']",) * 2,
    "fixed_view44": ("numpy.ndarray[dtype=float64, shape=(4, 4), order='F']",) * 2,
    # Both sides name the array type and None.
    "optional_vector": (VECTOR + " | None",) * 2,
    "optional_matrix3": ("numpy.ndarray[dtype=float64, shape=(3, 3), order='F'] | None",) * 2,
    "optional_matrix4": ("numpy.ndarray[dtype=float64, shape=(4, 4), order='F'] | None",) * 2,
}


@pytest.mark.parametrize("cls_name, name, kind, default, doc", FIELD_CASES)
def test_accessor_signatures(cls_name, name, kind, default, doc):
    prop = vars(getattr(k, cls_name))[name]
    get, set_ = (default, default) if kind == "nested_record" else ANNOTATIONS[kind]

    def signature(accessor):
        return accessor.__doc__.split("\n", 1)[0].replace(f"{k.__name__}.", "")

    assert signature(prop.fget) == f"(self) -> {get}"
    assert signature(prop.fset) == f"(self, arg: {set_}, /) -> None"


@pytest.mark.parametrize("cls_name", OPTION_FIELDS)
def test_properties_registered_in_order(cls_name):
    registered = [n for n, v in vars(getattr(k, cls_name)).items() if isinstance(v, property)]
    assert registered == [name for name, *_ in OPTION_FIELDS[cls_name]]


@pytest.mark.parametrize("cls_name", sorted(set(OPTION_FIELDS) - {"TaskTarget"}))
def test_only_constructor_takes_no_arguments(cls_name):
    cls = getattr(k, cls_name)
    assert cls.__init__.__doc__ == "__init__(self) -> None"
    with pytest.raises(TypeError):
        cls(1)


# --- what each access kind accepts and rejects ------------------------------

NAN = float("nan")

ACCEPTED = {
    "float": [(0.25, 0.25), (1, 1.0), (True, 1.0), (np.float32(0.5), 0.5), (np.int64(3), 3.0),
              (-math.inf, -math.inf), (-2.5, -2.5)],
    "int32": [(2**31 - 1, 2**31 - 1), (-(2**31), -(2**31)), (True, 1), (np.int16(7), 7)],
    "int64": [(2**40, 2**40), (2**63 - 1, 2**63 - 1), (-(2**63), -(2**63)), (np.int64(-5), -5)],
    "uint32": [(0, 0), (2**32 - 1, 2**32 - 1), (np.uint8(9), 9)],
    "flag": [(True, True), (False, False)],
    "text": [("torso_link", "torso_link"), ("gelenk_ä", "gelenk_ä"), ("", "")],
    "enum": [(k.TaskSolveMode.SCALE_ELASTIC, "SCALE_ELASTIC"), (1, "MIN_ERROR"),
             (np.int32(2), "SCALE_ELASTIC"), (True, "MIN_ERROR")],
    "int_list": [((0, 2), [0, 2]), (range(3), [0, 1, 2]), ([], []), ([True, np.int32(4)], [1, 4]),
                 ([-(2**31)], [-(2**31)])],
    "float_list": [((1, 2.5), [1.0, 2.5]), (np.array([0.5, 1.5]), [0.5, 1.5]), ([], [])],
    "vector_view": [(np.ones(6, dtype=np.int64), [1.0] * 6), (np.array([0.5, 1.5]), [0.5, 1.5]),
                    (np.zeros(0), []), (np.arange(8.0)[::2], [0.0, 2.0, 4.0, 6.0])],
    "fixed_view3": [(np.array([0, 1, 0]), [0.0, 1.0, 0.0]),
                    (np.array([0.5, 0.25, 2.0], dtype=np.float32), [0.5, 0.25, 2.0])],
    "fixed_view44": [(np.arange(16.0).reshape(4, 4), np.arange(16.0).reshape(4, 4).tolist()),
                     (np.asfortranarray(np.arange(16).reshape(4, 4)),
                      np.arange(16.0).reshape(4, 4).tolist())],
    "optional_vector": [(np.arange(7.0), list(range(7))), (np.ones(3, dtype=np.int32), [1.0] * 3),
                        (np.zeros(0), []), (None, None)],
    "optional_matrix3": [(np.arange(9).reshape(3, 3), np.arange(9.0).reshape(3, 3).tolist()),
                         (None, None)],
    "optional_matrix4": [(np.arange(16.0).reshape(4, 4), np.arange(16.0).reshape(4, 4).tolist()),
                         (None, None)],
}

REJECTED = {
    "float": ["1.0", b"1", None, 2**1100, [1.0], 1j],
    "int32": [2**31, -(2**31) - 1, 2.0, "5", None, np.float64(1.0)],
    "int64": [2**63, -(2**63) - 1, 1.5, "1"],
    "uint32": [-1, 2**32, 1.0],
    "flag": [1, 0, np.bool_(True), None, "True"],
    "text": [b"torso", None, 1, "\ud800"],
    "enum": [7, -1, k.TaskLayout.MERGED, "SCALE", None, 1.0],
    "int_list": ["012", b"01", [0, "a"], [0, 1.5], [2**31], None, 5],
    "float_list": ["12", [1.0, "a"], [None], None, 1.0],
    "vector_view": [[1.0] * 6, np.zeros((6, 1)), None, "abc", 1.0],
    "fixed_view3": [np.ones(2), np.ones(4), [1.0, 1.0, 1.0], np.ones((3, 1)), None],
    "fixed_view44": [np.eye(3), np.ones(16), np.ones((4, 4, 1)), [[1.0] * 4] * 4, None],
}

# Optional arrays reject what does not convert as every other setter does,
# with the binding layer's TypeError naming the accepted type.
REJECTED_OPTIONAL = {
    "optional_vector": [np.zeros((6, 1)), [1.0, 2.0], "abc", np.array(["a"])],
    "optional_matrix3": [np.eye(4), np.ones(9), [[1.0] * 3] * 3],
    "optional_matrix4": [np.eye(3), np.ones(16)],
}


def read_back(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, k.TaskSolveMode):
        return value.name
    return value


@pytest.mark.parametrize("cls_name, name, kind, default, doc",
                         fields_of_kind(*ACCEPTED))
def test_field_stores_what_its_kind_accepts(cls_name, name, kind, default, doc):
    obj = getattr(k, cls_name)()
    for given, expected in ACCEPTED[kind]:
        setattr(obj, name, given)
        stored = getattr(obj, name)
        assert read_back(stored) == expected, f"{given!r} stored as {stored!r}"
        if kind in ("float", "int32", "int64", "uint32", "flag", "text"):
            assert type(stored) is type(expected), f"{given!r} read back as {type(stored)}"


@pytest.mark.parametrize("cls_name, name, kind, default, doc", fields_of_kind("float"))
def test_float_field_stores_nan(cls_name, name, kind, default, doc):
    obj = getattr(k, cls_name)()
    setattr(obj, name, NAN)
    assert math.isnan(getattr(obj, name))


@pytest.mark.parametrize("cls_name, name, kind, default, doc",
                         fields_of_kind(*REJECTED, *REJECTED_OPTIONAL))
def test_rejected_value_leaves_field_unchanged(cls_name, name, kind, default, doc):
    obj = getattr(k, cls_name)()
    if kind.startswith("optional_"):
        # Engage the field first so that "unchanged" is not just "still None".
        setattr(obj, name, np.eye(3) if kind == "optional_matrix3"
                else np.eye(4) if kind == "optional_matrix4" else np.arange(6.0))
        rejected = REJECTED_OPTIONAL[kind]
    else:
        rejected = REJECTED[kind]
    for value in rejected:
        before = snapshot(getattr(obj, name))
        with pytest.raises(TypeError):
            setattr(obj, name, value)
        assert snapshot(getattr(obj, name)) == before, f"{value!r} changed the field"


def test_rejection_message_is_the_binding_layers():
    with pytest.raises(TypeError, match=r"^\(\): incompatible function arguments\. The following "
                                        r"argument types are supported:"):
        k.PositionIKOptions().max_iterations = 2.0


@pytest.mark.parametrize("cls_name, name, kind, default, doc",
                         fields_of_kind("vector_view", "fixed_view3", "fixed_view44"))
def test_array_field_reads_a_writable_view(cls_name, name, kind, default, doc):
    obj = getattr(k, cls_name)()
    if kind == "vector_view":
        setattr(obj, name, np.zeros(3))
    view = getattr(obj, name)
    assert view.flags.writeable
    view.flat[0] = 7.0
    assert getattr(obj, name).flat[0] == 7.0
    # A later read sees the same storage.
    assert np.shares_memory(getattr(obj, name), view)


@pytest.mark.parametrize("cls_name, name, kind, default, doc",
                         fields_of_kind("optional_vector", "optional_matrix3", "optional_matrix4"))
def test_optional_array_reads_a_fresh_copy(cls_name, name, kind, default, doc):
    obj = getattr(k, cls_name)()
    given = {"optional_vector": np.arange(7.0), "optional_matrix3": np.eye(3),
             "optional_matrix4": np.eye(4)}[kind]
    expected = given.copy()
    setattr(obj, name, given)
    given.flat[0] = 42.0  # the field holds its own copy
    first = getattr(obj, name)
    assert first is not getattr(obj, name)
    assert first.ndim == 1 or first.flags.f_contiguous
    first.flat[0] = 43.0  # and every read is a new copy
    np.testing.assert_array_equal(getattr(obj, name), expected)
    setattr(obj, name, None)
    assert getattr(obj, name) is None


@pytest.mark.parametrize("cls_name, name, kind, default, doc",
                         fields_of_kind("int_list", "float_list"))
def test_list_read_is_detached_and_failed_write_keeps_old_list(cls_name, name, kind, default, doc):
    obj = getattr(k, cls_name)()
    setattr(obj, name, [1, 2])
    read = getattr(obj, name)
    read.append(3)
    assert getattr(obj, name) == [1, 2]
    with pytest.raises(TypeError):
        setattr(obj, name, [5, "x"])
    assert getattr(obj, name) == [1, 2]
    setattr(obj, name, ())
    assert getattr(obj, name) == []


@pytest.mark.parametrize("cls_name, name", [
    ("VelocityBoxHeadroomPolicy", "fraction"),
    ("PositionStepOptions", "max_steps"),
    ("TaskTarget", "priority_position_tolerance"),
])
def test_setters_check_no_ranges(cls_name, name):
    obj = getattr(k, cls_name)()
    setattr(obj, name, -12)
    assert getattr(obj, name) == -12


# --- nested records ---------------------------------------------------------

NESTED_CASES = [
    pytest.param("PositionIKOptions", "torso_constraint", "enabled", id="ik.torso"),
    pytest.param("PositionStepOptions", "torso_constraint", "enabled", id="step.torso"),
    pytest.param("TorsoPoseConstraintOptions", "velocity_box_headroom", "enabled",
                 id="torso.headroom"),
]


@pytest.mark.parametrize("owner_name, field, flag", NESTED_CASES)
def test_nested_record_refers_into_its_owner(owner_name, field, flag):
    owner = getattr(k, owner_name)()
    nested = getattr(owner, field)
    setattr(nested, flag, True)
    assert getattr(getattr(owner, field), flag) is True
    assert getattr(owner, field) is nested, "a live nested object is returned again"


@pytest.mark.parametrize("owner_name, field, flag", NESTED_CASES)
def test_nested_record_keeps_owner_alive(owner_name, field, flag):
    nested = getattr(getattr(k, owner_name)(), field)
    gc.collect()
    junk = [np.full(64, 3.0) for _ in range(1000)]  # reuse any freed memory
    setattr(nested, flag, True)
    assert getattr(nested, flag) is True
    if hasattr(nested, "velocity_limits"):
        np.testing.assert_array_equal(nested.velocity_limits, np.full(6, 0.5))
    del junk


@pytest.mark.parametrize("owner_name", ["PositionIKOptions", "PositionStepOptions"])
def test_nested_record_assignment_copies_the_whole_record(owner_name):
    owner = getattr(k, owner_name)()
    earlier = owner.torso_constraint
    source = k.TorsoPoseConstraintOptions()
    source.frame_name = "torso"
    source.velocity_limits = np.array([0.1, 0.2])
    source.pose_lower_bounds = np.zeros(6)
    source.velocity_box_headroom.fraction = 0.7
    owner.torso_constraint = source

    source.frame_name = "changed"
    source.velocity_limits[0] = 9.0
    source.velocity_box_headroom.fraction = 0.9
    for torso in (owner.torso_constraint, earlier):  # earlier object shows the copy too
        assert torso.frame_name == "torso"
        np.testing.assert_array_equal(torso.velocity_limits, [0.1, 0.2])
        np.testing.assert_array_equal(torso.pose_lower_bounds, np.zeros(6))
        assert torso.velocity_box_headroom.fraction == 0.7


@pytest.mark.parametrize("owner_name, field, flag", NESTED_CASES)
@pytest.mark.parametrize("value", [None, "torso", k.BasicSolverConfig()], ids=repr)
def test_nested_record_rejects_other_values(owner_name, field, flag, value):
    owner = getattr(k, owner_name)()
    setattr(getattr(owner, field), flag, True)
    with pytest.raises(TypeError):
        setattr(owner, field, value)
    assert getattr(getattr(owner, field), flag) is True


def test_headroom_policy_of_a_nested_torso_refers_into_the_options():
    options = k.PositionStepOptions()
    headroom = options.torso_constraint.velocity_box_headroom
    headroom.activation_margin = 0.5
    assert options.torso_constraint.velocity_box_headroom.activation_margin == 0.5


@pytest.mark.parametrize("alias, policy_field, value", [
    ("pose_bound_softening_enabled", "enabled", True),
    ("pose_bound_softening_fraction", "fraction", 0.6),
])
def test_deprecated_aliases_are_separate_members(alias, policy_field, value):
    torso = k.TorsoPoseConstraintOptions()
    alias_default = getattr(torso, alias)
    policy_default = getattr(torso.velocity_box_headroom, policy_field)
    setattr(torso, alias, value)
    assert getattr(torso.velocity_box_headroom, policy_field) == policy_default
    setattr(torso, alias, alias_default)
    setattr(torso.velocity_box_headroom, policy_field, value)
    assert getattr(torso, alias) == alias_default


# --- views stay sound when a setter gives the member new storage ------------


def churn():
    """Allocate and free enough to overwrite any storage released too early."""
    return [np.full(n, -1.0) for n in (2, 6, 8, 16) for _ in range(200)]


@pytest.mark.parametrize("cls_name, name", [
    ("TorsoPoseConstraintOptions", "velocity_limits"),
    ("PositionStepOptions", "current_joint_velocity"),
])
def test_view_taken_before_a_resize_keeps_its_old_storage(cls_name, name):
    obj = getattr(k, cls_name)()
    setattr(obj, name, np.arange(6.0))
    old_view = getattr(obj, name)
    setattr(obj, name, np.array([10.0, 20.0]))
    junk = churn()
    np.testing.assert_array_equal(old_view, np.arange(6.0))
    old_view[:] = 5.0  # writes into the retired storage only
    np.testing.assert_array_equal(getattr(obj, name), [10.0, 20.0])
    del junk


def test_view_taken_before_a_same_size_write_shows_the_new_values():
    torso = k.TorsoPoseConstraintOptions()
    view = torso.pose_axis_mask
    torso.pose_axis_mask = np.zeros(6)
    np.testing.assert_array_equal(view, np.zeros(6))
    view[1] = 3.0
    assert torso.pose_axis_mask[1] == 3.0


def test_views_survive_resizes_through_a_nested_record_assignment():
    options = k.PositionIKOptions()
    views = [options.torso_constraint.pose_axis_mask, options.torso_constraint.acceleration_limits]
    source = k.TorsoPoseConstraintOptions()
    source.pose_axis_mask = np.ones(2)
    source.acceleration_limits = np.ones(9)
    options.torso_constraint = source
    junk = churn()
    for view in views:
        np.testing.assert_array_equal(view, np.ones(6))
    assert options.torso_constraint.pose_axis_mask.shape == (2,)
    assert options.torso_constraint.acceleration_limits.shape == (9,)
    del junk


def test_many_resizes_with_views_held_and_released():
    torso = k.TorsoPoseConstraintOptions()
    kept = []
    for size in range(1, 200):
        view = torso.velocity_limits
        view[:] = size - 1
        if size % 3 == 0:
            kept.append((size - 1, view))
        torso.velocity_limits = np.full(size, float(size))
    junk = churn()
    for size, view in kept:
        assert view.shape == (size,) and np.all(view == size)
    del junk


def test_view_keeps_its_owner_alive():
    view = k.PositionIKOptions().torso_constraint.velocity_limits
    gc.collect()
    junk = churn()
    np.testing.assert_array_equal(view, np.full(6, 0.5))
    del junk


def test_fixed_view_write_is_in_place():
    torso = k.TorsoPoseConstraintOptions()
    view = torso.orientation_mask
    torso.orientation_mask = np.array([0.0, 0.0, 1.0])
    np.testing.assert_array_equal(view, [0.0, 0.0, 1.0])


def test_empty_vector_view_is_an_empty_float64_array():
    view = k.PositionStepOptions().current_joint_velocity
    assert view.shape == (0,) and view.dtype == np.float64
