"""Which joints cannot stop before a position limit, found by playing the
braking out step by step (semi-implicit: v -= a dt, then q += dt v)."""

import numpy as np

import kivarno as k


def overrunning_joints(pin_model, q, dq, acceleration_limits, dt, tolerance=1e-9, coast=()):
    """Velocity indices of the one-variable joints that, braking at their
    acceleration limit from now on, come to rest past a position limit they
    are heading for (or, already past it, further out than they are). The
    joints listed in `coast` keep their velocity through one step first."""
    found = []
    for joint in range(1, pin_model.njoints):
        if pin_model.nqs[joint] != 1 or pin_model.nvs[joint] != 1:
            continue
        iq, iv = pin_model.idx_qs[joint], pin_model.idx_vs[joint]
        v, a = dq[iv], abs(acceleration_limits[iv])
        if v == 0.0:
            continue
        limit = pin_model.upperPositionLimit[iq] if v > 0 else pin_model.lowerPositionLimit[iq]
        if not abs(limit) < 1e10:
            continue
        count = abs(v) / (a * dt) if a > 0 else np.inf
        if count < 1e6:
            steps = np.arange(1, int(count) + 2)
            travel = dt * np.maximum(abs(v) - a * dt * steps, 0.0).sum()
        else:  # the same arithmetic series, summed in closed form
            n = np.floor(count)
            travel = dt * (n * abs(v) - a * dt * n * (n + 1) / 2)
        if iv in coast:
            travel += dt * abs(v)
        rest = q[iq] + np.sign(v) * travel
        # Already past the limit: resting no further out keeps it.
        bound = max(limit, q[iq]) if v > 0 else min(limit, q[iq])
        if np.sign(v) * (rest - bound) > tolerance * (1 + abs(limit)):
            found.append(iv)
    return found


def crossing_joints(pin_model, q, dq, ddq, dt, tolerance=1e-9):
    """Velocity indices of the one-variable joints that the semi-implicit step
    (v += ddq dt, then q += dt v) takes past a position limit (or, already
    past it, further out than they are)."""
    found = []
    for joint in range(1, pin_model.njoints):
        if pin_model.nqs[joint] != 1 or pin_model.nvs[joint] != 1:
            continue
        iq, iv = pin_model.idx_qs[joint], pin_model.idx_vs[joint]
        low, high = pin_model.lowerPositionLimit[iq], pin_model.upperPositionLimit[iq]
        after = q[iq] + dt * (dq[iv] + dt * ddq[iv])
        high_side, low_side = max(high, q[iq]), min(low, q[iq])
        if (abs(high) < 1e10 and after > high_side + tolerance * (1 + abs(high))) or (
            abs(low) < 1e10 and after < low_side - tolerance * (1 + abs(low))
        ):
            found.append(iv)
    return found


def assert_doomed_joints_reported(pin_model, q, dq, dt, result, doomed):
    """The joints that cannot stop are braked, listed and named; the step is
    INFEASIBLE exactly when it takes one past its limit, and SUCCESS (the
    warning after "Success") while they are still inside."""
    crossing = crossing_joints(pin_model, q, dq, result.joint_accelerations, dt)
    assert set(crossing) <= set(doomed), (crossing, doomed)
    expected = k.SolverStatus.INFEASIBLE if crossing else k.SolverStatus.SUCCESS
    assert result.status == expected, result.status_message
    if expected == k.SolverStatus.SUCCESS:
        assert result.status_message.startswith("Success; "), result.status_message
    for iv in doomed:
        assert f"(index {iv}) " in result.status_message, result.status_message
        assert iv in result.saturated_position_indices
