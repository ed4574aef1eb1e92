"""Independent NumPy references for the velocity QP solver tests."""

import itertools

import numpy as np


def damped_pseudo_inverse(J, eps, max_damping):
    """Damped least-squares right pseudo-inverse and J's condition number, on LAPACK."""
    J = np.asarray(J, dtype=float)
    m, n = J.shape
    if m == 0 or n == 0:
        return np.zeros((n, m)), 1.0
    gram = J @ J.T
    U, s, _ = np.linalg.svd(J, full_matrices=True)
    k = s.size
    condition = s[0] / s[-1] if s[-1] > 1e-4 * eps else np.inf

    det = np.linalg.det(gram)
    damped = gram.copy()
    if eps * eps > det:
        ratio = min(max(det / (eps * eps), 0.0), 1.0)
        damped += (1.0 - ratio * ratio) * eps * eps * np.eye(m)
    with np.errstate(divide="ignore", invalid="ignore"):
        closeness = np.minimum(s / eps, 1.0)
    direction = np.nan_to_num((1.0 - closeness**2) * max_damping, nan=0.0)
    direction = np.maximum(direction, 0.0)
    if np.any(direction > 0.0):
        damped += U[:, :k] @ np.diag(direction) @ U[:, :k].T
    return J.T @ np.linalg.inv(damped), condition


def null_space_projector(J):
    """I - pinv(J) J."""
    return np.eye(J.shape[1]) - np.linalg.pinv(J) @ J


def box_and_general_rows(n, general_rows, rng, box=1.0, general=1.0):
    """Constraint block [I; G] with symmetric bounds around zero."""
    G = rng.standard_normal((general_rows, n))
    C = np.vstack([np.eye(n), G])
    bound = np.concatenate([np.full(n, box), np.full(general_rows, general)])
    return C, -bound, bound


def weighted_qp_by_enumeration(H, g, rows, bounds, tol=1e-9):
    """Minimise x'Hx/2 - g'x subject to rows x <= bounds by trying every active set.

    H must be positive definite; the KKT point of the right active set is the
    unique optimum, so the feasible candidate with non-negative multipliers is it.
    """
    n = H.shape[0]
    q = rows.shape[0]
    best = None
    for size in range(0, min(n, q) + 1):
        for active in itertools.combinations(range(q), size):
            A = rows[list(active)]
            if size and np.linalg.matrix_rank(A) < size:
                continue
            K = np.block([[H, A.T], [A, np.zeros((size, size))]])
            rhs = np.concatenate([g, bounds[list(active)]])
            z = np.linalg.solve(K, rhs)
            x, nu = z[:n], z[n:]
            # K z = rhs gives H x + A' nu = g, so nu are the multipliers of
            # rows x <= bounds with the sign convention "non-negative at the optimum".
            if np.all(rows @ x <= bounds + tol) and np.all(nu >= -tol):
                value = 0.5 * x @ H @ x - g @ x
                if best is None or value < best[0] - 1e-12:
                    best = (value, x, active)
    return best
