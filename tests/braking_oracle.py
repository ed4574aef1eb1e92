"""Which joints cannot stop before a position limit, found by playing the
braking out step by step (semi-implicit: v -= a dt, then q += dt v)."""

import numpy as np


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
