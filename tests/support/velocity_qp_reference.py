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


def lexicographic_least_squares(goals, jacobians, rcond=1e-10):
    """Strict-priority least squares on SVD bases: each level's residual is the least
    possible given that every level above keeps its own least residual.

    Returns x and the residual norm of every level.
    """
    n = jacobians[0].shape[1]
    x = np.zeros(n)
    basis = np.eye(n)  # orthonormal basis of the directions still free
    for J, g in zip(jacobians, goals, strict=True):
        if basis.shape[1] == 0:
            break
        JN = J @ basis
        z = np.linalg.lstsq(JN, g - J @ x, rcond=rcond)[0]
        x = x + basis @ z
        _, s, Vt = np.linalg.svd(JN)
        rank = int(np.sum(s > rcond * s[0])) if s.size and s[0] > 0 else 0
        basis = basis @ Vt[rank:].T
    return x, [float(np.linalg.norm(J @ x - g)) for J, g in zip(jacobians, goals, strict=True)]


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


def rank_revealing_pinv(B, tol):
    """Pseudo-inverse that drops singular values at or below tol times the largest."""
    if B.size == 0 or not np.any(B):
        return np.zeros(B.shape[::-1])
    return np.linalg.pinv(B, rcond=tol)


def numerical_rank(B, tol):
    if B.size == 0 or not np.any(B):
        return 0
    s = np.linalg.svd(B, compute_uv=False)
    return int(np.sum(s > tol * s[0]))


def candidate(h, x0, Jp, Jx0, M, sat, Ax0):
    """The step of one objective for goal h, holding saturated rows at sat."""
    return x0 + Jp @ (h - Jx0) + M @ (sat - Ax0)


def prioritised_solve(goals, jacobians, C, lower, upper, tol=1e-6, tight=1e-10, max_iters=20,
                      norm_threshold=1e10, max_zero_scale_iters=2, sr_tolerance=1e-6,
                      sr_damping=0.1):
    """Step-by-step NumPy rendering of the prioritised solve, for problems whose ranks
    are well separated (SVD cut-offs stand in for the rank-revealing factorisations).

    Returns (x, scales, modes, fallbacks, status, condition) with modes as "SCALE" /
    "MIN_ERROR" and status "SUCCESS" / "NUMERICAL_ERROR" / "ITERATION_LIMIT".
    """
    m = len(goals)
    r, n = C.shape

    def dpinv(J, weight, damping=sr_damping):
        return damped_pseudo_inverse(J @ weight, sr_tolerance, damping)

    def final_result(x, scales, modes, fallbacks, status, cmax):
        y = C @ x
        if np.any(y < lower - tol) or np.any(y > upper + tol):
            status = "NUMERICAL_ERROR"
        return x, scales, modes, fallbacks, status, cmax

    cmax = 1.0
    if m == 1:
        D, c = damped_pseudo_inverse(jacobians[0], sr_tolerance, sr_damping)
        x = D @ goals[0]
        cmax = max(c, 1.0)
        y = C @ x
        if np.all(np.isfinite(x)) and not np.any(lower - tol > y) and not np.any(y > upper + tol):
            return x, [1.0], ["SCALE"], [False], "SUCCESS", cmax

    x = np.zeros(n)
    P = np.eye(n)
    W = np.zeros(r)
    A = np.zeros((r, n))
    sat = np.zeros(r)
    scales, modes, fallbacks = [0.0] * m, ["SCALE"] * m, [False] * m
    status = "SUCCESS"

    for k in range(m):
        Jk, g = jacobians[k], goals[k].copy()
        mk = Jk.shape[0]
        x0, P0 = x.copy(), P.copy()
        Pk = P0.copy()
        best = (W.copy(), sat.copy(), np.zeros((n, n)), np.zeros((n, r)))
        best_s = 0.0
        min_error = False
        Jp, c = dpinv(Jk, Pk)
        cmax = max(cmax, c)
        Jx0 = Jk @ x0
        if np.any(np.abs(W) > 1e-12):
            AP, Ax0 = A @ P0, A @ x0
        else:
            AP, Ax0 = np.zeros((r, n)), np.zeros(r)
        s = 0.0
        if not tight > np.sum(np.abs(g)):
            it = zc = nc = 0
            scaled_pass = False
            rank = 0
            step = "L"
            M = np.zeros((n, r))

            while step != "F":
                if step == "L":
                    X = rank_revealing_pinv(AP, tol)
                    M = (np.eye(n) - Jp @ Jk) @ X
                    x = candidate(g, x0, Jp, Jx0, M, sat, Ax0)
                    y = C @ x
                    violates = bool(np.any(lower - tol > y) or np.any(y > upper + tol))
                    if min_error:
                        if violates:
                            total = np.maximum(lower - y, 0) + np.maximum(y - upper, 0)
                            j = int(np.argmax(total))
                        else:
                            j = 0
                        cont0 = violates
                        step = "E" if it < max_iters else "G"
                        continue
                    cont0 = violates
                    d = C @ Jp @ g
                    b = y - d
                    nd = np.linalg.norm(d)
                    if nd < tol:
                        j, s = 0, 1.0
                        step = "T" if tol >= 1.0 else "U"
                    elif nd > norm_threshold:
                        status = "NUMERICAL_ERROR"
                        j, s = 0, 0.0
                        step = "T" if tol >= 0 else "Z"
                    else:
                        ratios = np.ones(r)
                        for i in range(r):
                            if W[i] == 1.0:
                                ratios[i] = np.inf
                            elif 1e-10 < abs(d[i]) < 1e10:
                                lo, hi = lower[i] - b[i], upper[i] - b[i]
                                if d[i] < 0 and lo < 0 and d[i] <= hi:
                                    ratios[i] = min(lo / d[i], 1.0)
                                elif d[i] > 0 and hi > 0 and d[i] >= lo:
                                    ratios[i] = min(hi / d[i], 1.0)
                        j = int(np.argmin(ratios))  # first of equal minima
                        s = ratios[j]
                        if np.isinf(s):
                            s = 0.0
                            step = "T" if tol >= 0 else "Z"
                        elif s <= tol:
                            step = "T"
                        elif s == 0:
                            step = "Z"
                        else:
                            step = "U"
                elif step == "T":
                    modes[k], fallbacks[k], min_error = "MIN_ERROR", True, True
                    step = "E" if it < max_iters else "G"
                elif step == "U":
                    zc = 0
                    step = "S" if it < max_iters else "G"
                elif step == "Z":
                    zc += 1
                    step = "G" if (k > 0 or it >= max_iters) else "S"
                elif step in ("E", "S"):
                    if step == "E":
                        h, cont, zc, min_error, s, scaled_pass = g, cont0, 0, True, 1.0, False
                    else:
                        h, cont, scaled_pass = s * g, cont0, True
                    y = C @ candidate(h, x0, Jp, Jx0, M, sat, Ax0)
                    flagged = (y < lower - tol) | (y > upper + tol)
                    if not np.any(flagged):
                        x = candidate(h, x0, Jp, Jx0, M, sat, Ax0)
                        best, best_s = (W.copy(), sat.copy(), Pk.copy(), M.copy()), s
                        cont = False
                        step = "Q"
                        continue
                    new = False
                    targets = np.flatnonzero(flagged) if (
                        not min_error and s == 1.0 and not flagged[j]) else [j]
                    for i in targets:
                        if W[i] == 0:
                            W[i] = 1.0
                            new = True
                        sat[i] = min(upper[i], max(y[i], lower[i]))
                    A = W[:, None] * C
                    AP = A @ P0
                    X = rank_revealing_pinv(AP, tol)
                    Pk = P0 - X @ AP
                    if np.max(np.sum(np.abs(Pk), axis=0)) < tight:
                        rank = 0
                    else:
                        rank = numerical_rank(Jk @ Pk, tol)
                    if min_error:
                        if new:
                            nc = 0
                            step = "Q"
                            continue
                        nc += 1
                        if nc <= max_zero_scale_iters:
                            step = "Q"
                            continue
                        if best_s > tol:
                            W, sat, Pk, M = (v.copy() for v in best)
                            A = W[:, None] * C
                            s = best_s
                        else:
                            s = 1.0
                            AP = A @ P0
                            X = rank_revealing_pinv(AP, tol)
                            Jp, c = dpinv(Jk, Pk)
                            cmax = max(cmax, c)
                            M = (np.eye(n) - Jp @ Jk) @ X
                        h = g
                        step = "FC"
                    else:
                        if rank < mk or zc > max_zero_scale_iters:
                            W, sat, Pk, M = (v.copy() for v in best)
                            A = W[:, None] * C
                            s = best_s
                            h = s * g
                            step = "FC"
                        else:
                            step = "Q"
                elif step == "FC":
                    damping = sr_damping
                    if mk > 0 and scaled_pass and 0 < rank < mk:
                        damping *= mk / rank
                    D, c = dpinv(Jk, Pk, damping)
                    cmax = max(cmax, c)
                    x = x0 + D @ (h - Jx0) + M @ (sat - A @ x0)
                    cont = False
                    step = "Q"
                elif step in ("Q", "G"):
                    if step == "G":
                        x = x0.copy()
                        if it == max_iters:
                            return (np.zeros(n), [0.0] * m, [], [], "ITERATION_LIMIT", 1.0)
                        s, cont = 0.0, False
                    it += 1
                    if (step == "Q" and s > 0) or min_error:
                        JP0 = Jk @ P0
                        P = P0 - rank_revealing_pinv(JP0, tol) @ JP0
                        P[np.abs(P) < tight] = 0.0
                    Jp, c = dpinv(Jk, Pk)
                    cmax = max(cmax, c)
                    AP, Ax0 = A @ P0, A @ x0
                    step = "L" if cont else "F"
        else:
            s = 1.0
        scales[k] = -1.0 if min_error else s
        modes[k] = "MIN_ERROR" if min_error else "SCALE"
    if not (np.all(np.isfinite(x)) and np.all(np.isfinite(scales))):
        return np.zeros(n), [0.0] * m, modes, fallbacks, "NUMERICAL_ERROR", cmax
    return final_result(x, scales, modes, fallbacks, status, cmax)


def weighted_qp_by_quadprog(A, b, C, lower, upper, lam):
    """Minimise |A x - b|^2 + lam |x|^2 subject to lower <= C x <= upper with quadprog
    (Goldfarb-Idnani, LAPACK-free Fortran); non-finite bounds leave their side open.

    Rows with equal bounds go to quadprog as equalities, which it needs independent.
    Returns x, or None when quadprog finds the constraints inconsistent.
    """
    import quadprog

    n = A.shape[1]
    equal = np.flatnonzero(lower == upper)
    rows, bounds = [C[j] for j in equal], [upper[j] for j in equal]
    for j in range(C.shape[0]):
        if j in equal:
            continue
        if np.isfinite(upper[j]):
            rows.append(-C[j])
            bounds.append(-upper[j])
        if np.isfinite(lower[j]):
            rows.append(C[j])
            bounds.append(lower[j])
    G = A.T @ A + lam * np.eye(n)
    rows = np.array(rows).reshape(-1, n)
    try:
        return quadprog.solve_qp(G, A.T @ b, rows.T, np.array(bounds), equal.size)[0]
    except ValueError:
        return None
