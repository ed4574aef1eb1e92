"""Value types of the acceleration solver: registration, defaults and the
accessor rules (copies out, whole-value writes in, lists of records as live
views that never reach freed memory)."""

import gc
import math

import numpy as np
import pytest
from support.acceleration_type_tables import (
    CLASS_DOCSTRINGS,
    PROPERTY_DOCSTRINGS,
    READ_ONLY,
    REGISTRATION_ORDER,
    WRITABLE,
)
from kivarno import _kivarno_impl as k

WRITABLE_CASES = [
    pytest.param(cls_name, name, kind, default, id=f"{cls_name}.{name}")
    for cls_name, fields in WRITABLE.items()
    for name, kind, default in fields
]
ALL_CLASSES = sorted(set(WRITABLE) | set(READ_ONLY))


def cases_of_kind(*prefixes):
    return [case for case in WRITABLE_CASES if case.values[2].split(":")[0] in prefixes]


def element_class(kind):
    return getattr(k, kind.split(":")[1])


def sample(kind):
    """A valid value of the kind that differs from every default."""
    base = kind.split(":")[0]
    return {
        "text": "é-name",
        "float": 2.5,
        "int32": -7,
        "flag": False,
        "vec": np.array([1.0, -2.0, 3.0, 4.0]),
        "vec3": np.array([0.5, -0.5, 2.0]),
        "vec6": np.arange(6.0) - 2.0,
        "mat": np.arange(6.0).reshape(3, 2),
        "mat44": np.arange(16.0).reshape(4, 4),
        "opt_mat44": np.arange(16.0).reshape(4, 4),
        "opt_vec": np.array([3.0, 1.0]),
        "opt_float": 2.0,
        "bool_list": [True, False, True],
        "int_list": [2, 0, 5],
    }[base]


def rejected(kind):
    """Values the kind refuses with a TypeError."""
    base = kind.split(":")[0]
    return {
        "text": [b"bytes", 1, None],
        "float": ["1.0", None],
        "int32": [1.5, 2**31, "1"],
        "flag": [1, 0, None, np.bool_(True)],
        "vec": [np.zeros((2, 2)), "abc", None],
        "vec3": [np.zeros(6), np.zeros(2), None],
        "vec6": [np.zeros(3), np.zeros((6, 1)), None],
        "mat": [np.zeros(3), None],
        "mat44": [np.eye(3), np.zeros(16), None],
        "opt_mat44": [np.eye(3), "x"],
        "opt_vec": [np.zeros((2, 2)), "x"],
        "opt_float": ["x"],
        "bool_list": [[True, 1], "ab", np.array([True, False]), None],
        "int_list": [[1.5], ["a"], b"\x01", [2**31], None],
    }[base]


def comparable(value):
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tolist())
    if isinstance(value, float) and math.isnan(value):
        return ("nan",)
    return (type(value).__name__, value)


def churn():
    """Allocations that would reuse freed storage of records and arrays."""
    junk = []
    for _ in range(200):
        junk.append(np.full(64, -1.0))
        junk.append(k.AffineAccelerationConstraint())
        junk.append(k.CollisionGeometryPair())
        junk.append(k.TightFramePoseAccelerationConstraint())
        junk.append("x" * 64)
    return junk


# --- registration -----------------------------------------------------------


def test_registration_order():
    names = [name for name in vars(k) if name in REGISTRATION_ORDER]
    assert names == REGISTRATION_ORDER


def test_enumerations():
    for enum in (k.ComSupportPolygonOutsidePolicy, k.CollisionConstraintOutsidePolicy):
        assert [(m.name, m.value) for m in enum] == [("REJECT", 0), ("RECOVER_NON_WORSENING", 1)]
    assert [(m.name, m.value) for m in k.AccelerationCollisionRegime] == [
        ("UNKNOWN", 0), ("STRICT_INTERIOR", 1), ("EXACT_FLOOR", 2), ("BELOW_LIMIT_RECOVERY", 3)]
    assert k.AccelerationCollisionRegime(3) is k.AccelerationCollisionRegime.BELOW_LIMIT_RECOVERY
    for name in ("REJECT", "UNKNOWN", "EXACT_FLOOR", "RECOVER_NON_WORSENING"):
        assert not hasattr(k, name)


@pytest.mark.parametrize("cls_name", ALL_CLASSES)
def test_properties_registered_in_order(cls_name):
    fields = WRITABLE.get(cls_name) or READ_ONLY[cls_name]
    registered = [n for n, v in vars(getattr(k, cls_name)).items() if isinstance(v, property)]
    assert registered == [field[0] for field in fields]


@pytest.mark.parametrize("cls_name", ALL_CLASSES)
def test_docstrings(cls_name):
    cls = getattr(k, cls_name)
    assert cls.__doc__ == CLASS_DOCSTRINGS.get(cls_name)
    for name, *_ in WRITABLE.get(cls_name) or READ_ONLY[cls_name]:
        prop = vars(cls)[name]
        doc = PROPERTY_DOCSTRINGS.get((cls_name, name))
        # nanobind puts the signature first; a docstring follows a blank line.
        assert prop.fget.__doc__.split("\n\n", 1)[1:] == ([doc] if doc else []), name


def test_result_derives_from_solver_result():
    assert k.AccelerationSolverResult.__mro__[1] is k.SolverResult


# --- constructors and read-only types -----------------------------------------


@pytest.mark.parametrize("cls_name", sorted(WRITABLE))
def test_constructor_takes_no_arguments(cls_name):
    cls = getattr(k, cls_name)
    cls()
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(source_id="x")


@pytest.mark.parametrize("cls_name", sorted(READ_ONLY))
def test_read_only_types_have_no_constructor(cls_name):
    cls = getattr(k, cls_name)
    with pytest.raises(TypeError, match=f"^kivarno._kivarno_impl.{cls_name}: no constructor defined!$"):
        cls()
    for name, *_ in READ_ONLY[cls_name]:
        assert vars(cls)[name].fset is None, name


# --- defaults -------------------------------------------------------------------


@pytest.mark.parametrize("cls_name, name, kind, default", WRITABLE_CASES)
def test_fresh_object_reads_the_default(cls_name, name, kind, default):
    value = getattr(getattr(k, cls_name)(), name)
    base = kind.split(":")[0]
    if base in ("vec", "vec3", "vec6"):
        assert value.dtype == np.float64 and value.ndim == 1
        assert value.tolist() == default
    elif base == "mat":
        assert value.dtype == np.float64 and value.shape == default
    elif base == "mat44":
        assert value.shape == (4, 4) and value.flags.f_contiguous
        np.testing.assert_array_equal(value, np.eye(4))
    elif base == "enum":
        assert value is getattr(element_class(kind), default)
    elif base == "record":
        assert type(value) is element_class(kind)
    elif base == "records":
        assert value == []
    else:
        assert type(value) is type(default) and value == default
    if default is None:
        assert value is None or base == "record"


def test_nested_defaults_carry_their_own_defaults():
    constraint = k.ComSupportPolygonAccelerationConstraint()
    assert constraint.definition.frame_name == "world"
    assert constraint.definition.support_polygon.shape == (0, 0)
    assert constraint.policy.rate_limit == 0.4
    assert k.CapturePointAccelerationConstraint().definition.frame_name == "world"
    assert k.TightFramePoseAccelerationConstraint().policy.rate_limits.tolist() == [1.0] * 3
    assert k.CollisionPairMinimumDistance().pair.geometry_b == ""


# --- writes and copies by kind ------------------------------------------------------


SCALAR_AND_ARRAY = cases_of_kind("text", "float", "int32", "flag", "vec", "vec3", "vec6", "mat",
                                 "mat44", "opt_mat44", "opt_vec", "opt_float", "bool_list",
                                 "int_list")


@pytest.mark.parametrize("cls_name, name, kind, default", SCALAR_AND_ARRAY)
def test_write_then_read_back(cls_name, name, kind, default):
    obj = getattr(k, cls_name)()
    value = sample(kind)
    setattr(obj, name, value)
    read = getattr(obj, name)
    if isinstance(value, np.ndarray):
        assert read.dtype == np.float64
        np.testing.assert_array_equal(read, value)
    else:
        assert read == value and type(read) is type(value)


@pytest.mark.parametrize("cls_name, name, kind, default", SCALAR_AND_ARRAY)
def test_rejected_write_leaves_the_field(cls_name, name, kind, default):
    obj = getattr(k, cls_name)()
    setattr(obj, name, sample(kind))
    before = comparable(getattr(obj, name))
    for value in rejected(kind):
        with pytest.raises(TypeError):
            setattr(obj, name, value)
        assert comparable(getattr(obj, name)) == before, repr(value)


@pytest.mark.parametrize("cls_name, name, kind, default",
                         cases_of_kind("vec", "vec3", "vec6", "mat", "mat44", "opt_mat44",
                                       "opt_vec", "bool_list", "int_list"))
def test_reads_are_detached_copies(cls_name, name, kind, default):
    obj = getattr(k, cls_name)()
    value = sample(kind)
    setattr(obj, name, value)
    first, second = getattr(obj, name), getattr(obj, name)
    assert first is not second
    if isinstance(first, np.ndarray):
        first[...] = 99.0
    else:
        first.append(first[0])
    assert comparable(getattr(obj, name)) == comparable(second)
    # The written array is copied in, too.
    if isinstance(value, np.ndarray):
        value[...] = -5.0
        assert comparable(getattr(obj, name)) == comparable(second)


@pytest.mark.parametrize("cls_name, name, kind, default", cases_of_kind("opt_mat44", "opt_vec", "opt_float"))
def test_optional_fields_take_none(cls_name, name, kind, default):
    obj = getattr(k, cls_name)()
    setattr(obj, name, None)  # already empty
    setattr(obj, name, sample(kind))
    assert getattr(obj, name) is not None
    setattr(obj, name, None)
    assert getattr(obj, name) is None


@pytest.mark.parametrize("converted, expected", [
    (np.array([1, 2, 3], dtype=np.int32), [1.0, 2.0, 3.0]),
    (np.arange(6.0)[::2], [0.0, 2.0, 4.0]),
])
def test_array_writes_convert_dtype_and_layout(converted, expected):
    definition = k.TightPointConstraintDefinition()
    definition.axis_mask = converted
    assert definition.axis_mask.tolist() == expected


def test_c_ordered_pose_reads_back_f_ordered():
    definition = k.TightFramePoseConstraintDefinition()
    pose = np.ascontiguousarray(np.arange(16.0).reshape(4, 4))
    definition.target_pose = pose
    np.testing.assert_array_equal(definition.target_pose, pose)
    assert definition.target_pose.flags.f_contiguous


@pytest.mark.parametrize("value, stored", [(1, 1.0), (-1.0, -1.0), (np.float32(0.5), 0.5)])
def test_float_fields_convert_and_check_nothing(value, stored):
    definition = k.CollisionConstraintDefinition()
    definition.min_distance = value
    assert type(definition.min_distance) is float and definition.min_distance == stored
    definition.min_distance = float("nan")
    assert math.isnan(definition.min_distance)


@pytest.mark.parametrize("value, ok", [
    (-(2**31), True), (2**31 - 1, True), (True, True), (np.int64(3), True),
    (2**31, False), (1.5, False),
])
def test_int32_range(value, ok):
    objective = k.CentroidalMomentumRateObjective()
    if ok:
        objective.priority = value
        assert objective.priority == int(value)
    else:
        with pytest.raises(TypeError):
            objective.priority = value


def test_bool_lists_take_sequences_of_true_and_false_only():
    bounds = k.CentroidalMomentumRateBounds()
    bounds.axis_mask = (True, False)
    assert bounds.axis_mask == [True, False]
    bounds.axis_mask = []
    assert bounds.axis_mask == []


@pytest.mark.parametrize("value, expected", [
    ((1, 2), [1, 2]), (range(3), [0, 1, 2]), (np.array([4, 5]), [4, 5]),
    (bytearray(b"\x01\x02"), [1, 2]),
])
def test_index_lists_take_integer_sequences(value, expected):
    options = k.AccelerationSolveOptions()
    options.zero_acceleration_joint_indices = value
    assert options.zero_acceleration_joint_indices == expected


@pytest.mark.parametrize("field, own, other", [
    ("outside_policy", k.ComSupportPolygonOutsidePolicy, k.CollisionConstraintOutsidePolicy),
])
def test_enumeration_fields_refuse_the_other_enumeration(field, own, other):
    policy = k.ComSupportPolygonAccelerationPolicy()
    with pytest.raises(TypeError):
        policy.outside_policy = other.REJECT
    policy.outside_policy = 0
    assert policy.outside_policy is own.REJECT
    with pytest.raises(TypeError):
        policy.outside_policy = 2
    assert policy.outside_policy is own.REJECT


def test_contact_type_field():
    contact = k.ContactAccelerationConstraint()
    contact.type = k.ContactType.POINT_CONTACT
    assert contact.type is k.ContactType.POINT_CONTACT
    for value in (2, k.TaskSolveMode.SCALE):
        with pytest.raises(TypeError):
            contact.type = value
    assert contact.type is k.ContactType.POINT_CONTACT


# --- nested records -------------------------------------------------------------------


@pytest.mark.parametrize("cls_name, name, kind, default", cases_of_kind("record", "opt_record"))
def test_nested_record_reads_a_detached_copy(cls_name, name, kind, default):
    owner = getattr(k, cls_name)()
    record_cls = element_class(kind)
    given = record_cls()
    setattr(owner, name, given)
    first, second = getattr(owner, name), getattr(owner, name)
    assert type(first) is record_cls and first is not given and first is not second
    for value in ([1.0, k.VelocityCollisionLiftOptions()]
                  + ([None] if kind.startswith("record") else [])):
        with pytest.raises(TypeError):
            setattr(owner, name, value)
        assert type(getattr(owner, name)) is record_cls


def test_nested_record_edit_needs_read_modify_write():
    constraint = k.ComSupportPolygonAccelerationConstraint()
    constraint.policy.rate_limit = 1.0
    assert constraint.policy.rate_limit == 0.4
    policy = constraint.policy
    policy.rate_limit = 1.0
    constraint.policy = policy
    assert constraint.policy.rate_limit == 1.0
    constraint.definition.frame_name = "base"
    assert constraint.definition.frame_name == "world"
    entry = k.CollisionPairMinimumDistance()
    entry.pair.geometry_a = "a"
    assert entry.pair.geometry_a == ""


def test_nested_record_refuses_another_definition_class():
    constraint = k.TightFramePoseAccelerationConstraint()
    with pytest.raises(TypeError):
        constraint.definition = k.TightPointConstraintDefinition()


def test_optional_record_is_copied_in():
    options = k.AccelerationSolveOptions()
    allocation = k.GeneralizedAccelerationAllocation()
    allocation.metric_diagonal = np.ones(3)
    options.generalized_acceleration_allocation = allocation
    allocation.metric_diagonal = np.zeros(1)
    assert options.generalized_acceleration_allocation.metric_diagonal.tolist() == [1.0] * 3
    options.generalized_acceleration_allocation = None
    assert options.generalized_acceleration_allocation is None


# --- lists of records -------------------------------------------------------------------


RECORD_LISTS = cases_of_kind("records")


@pytest.mark.parametrize("cls_name, name, kind, default", RECORD_LISTS)
def test_record_list_items_are_views_of_the_stored_elements(cls_name, name, kind, default):
    owner = getattr(k, cls_name)()
    element = element_class(kind)
    given = [element(), element()]
    setattr(owner, name, given)
    items = getattr(owner, name)
    assert len(items) == 2 and all(type(item) is element for item in items)
    assert all(item is not original for item, original in zip(items, given, strict=True))
    # The same live object comes back while it is held.
    assert getattr(owner, name)[0] is items[0]
    # Changing the returned list changes nothing.
    items.append(element())
    items.pop(0)
    assert len(getattr(owner, name)) == 2


@pytest.mark.parametrize("cls_name, name, kind, default", RECORD_LISTS)
def test_record_list_refuses_non_sequences_and_foreign_items(cls_name, name, kind, default):
    owner = getattr(k, cls_name)()
    element = element_class(kind)
    setattr(owner, name, [element()])
    held = getattr(owner, name)[0]
    for value in (None, "ab", b"ab", {element()}, {1: element()}, (e for e in [element()]),
                  [element(), None], [element(), k.VelocityCollisionLiftOptions()]):
        # The binding layer's own refusal, naming the accepted signature.
        accepted = f"arg: collections.abc.Sequence[kivarno._kivarno_impl.{element.__name__}]"
        with pytest.raises(TypeError, match="incompatible function arguments") as refused:
            setattr(owner, name, value)
        assert accepted in str(refused.value)
        assert getattr(owner, name)[0] is held, repr(value)
    setattr(owner, name, ())
    assert getattr(owner, name) == []


def test_record_list_item_writes_reach_the_owner_and_copies_stay_apart():
    options = k.AccelerationSolveOptions()
    first, second = k.AffineAccelerationConstraint(), k.AffineAccelerationConstraint()
    first.source_id, second.source_id = "a", "b"
    options.affine_constraints = [first, second]
    first.source_id = "changed"
    assert options.affine_constraints[0].source_id == "a"
    options.affine_constraints[0].source_id = "edited"
    assert [c.source_id for c in options.affine_constraints] == ["edited", "b"]
    # Written from a read of the same member: reversed, then unchanged.
    options.affine_constraints = options.affine_constraints[::-1]
    assert [c.source_id for c in options.affine_constraints] == ["b", "edited"]
    options.affine_constraints = options.affine_constraints
    assert [c.source_id for c in options.affine_constraints] == ["b", "edited"]


def test_record_list_accepts_other_sequence_types():
    class Pairs:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, index):
            return self.items[index]

    pair = k.CollisionGeometryPair()
    pair.geometry_a = "a"
    definition = k.CollisionConstraintDefinition()
    definition.include_pairs = Pairs([pair, pair])
    assert [p.geometry_a for p in definition.include_pairs] == ["a", "a"]


def test_record_list_item_keeps_its_owner_alive():
    options = k.AccelerationSolveOptions()
    zmp = k.ZmpAccelerationConstraint()
    zmp.fz_min = 7.0
    options.zmp_constraints = [zmp]
    item = options.zmp_constraints[0]
    del options, zmp
    gc.collect()
    churn()
    assert item.fz_min == 7.0
    item.fz_min = 3.0
    assert item.fz_min == 3.0


@pytest.mark.parametrize("rewrite", [[], "three", "same"])
def test_items_read_before_a_rewrite_never_reach_freed_storage(rewrite):
    definition = k.CollisionConstraintDefinition()
    pairs = []
    for n in range(4):
        pair = k.CollisionGeometryPair()
        pair.geometry_a, pair.geometry_b = f"a{n}" * 20, f"b{n}" * 20
        pairs.append(pair)
    definition.include_pairs = pairs
    old = definition.include_pairs
    if rewrite == "three":
        definition.include_pairs = pairs[:3]
    elif rewrite == "same":
        definition.include_pairs = definition.include_pairs
    else:
        definition.include_pairs = rewrite
    junk = churn()
    # The old items keep the storage they viewed: names intact, and writes
    # through them stay out of the new list.
    assert [p.geometry_a for p in old] == [f"a{n}" * 20 for n in range(4)]
    for p in old:
        p.geometry_b = "written-after-rewrite"
    assert all(p.geometry_b != "written-after-rewrite" for p in definition.include_pairs)
    del junk


def test_many_rewrites_with_items_held_and_dropped():
    options = k.AccelerationSolveOptions()
    held = []
    for n in range(50):
        constraint = k.TaskAccelerationBounds()
        constraint.task_name = f"task{n}"
        options.task_acceleration_bounds = [constraint] * (n % 4 + 1)
        if n % 3 == 0:
            held.append((n, options.task_acceleration_bounds[-1]))
        if n % 7 == 0:
            held = held[len(held) // 2:]
            gc.collect()
    churn()
    for n, item in held:
        assert item.task_name == f"task{n}"


@pytest.mark.parametrize("cls_name, name, kind, default", RECORD_LISTS)
def test_record_list_signatures_name_the_element_class(cls_name, name, kind, default):
    prop = vars(getattr(k, cls_name))[name]
    element = f"kivarno._kivarno_impl.{kind.split(':')[1]}"
    assert prop.fget.__doc__.splitlines()[0] == f"(self) -> list[{element}]"
    assert prop.fset.__doc__.splitlines()[0] == (
        f"(self, arg: collections.abc.Sequence[{element}], /) -> None")
