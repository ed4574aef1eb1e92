"""The eigenvalues the prioritised engine reads from a level's Gram matrix
(extremes for its condition number, the few below the damping threshold for
its damped step, or all of them) against NumPy's eigh, on the shapes that
trouble a tridiagonal method: repeated and clustered eigenvalues, a matrix
that splits into blocks, rank deficiency, tiny sizes."""

import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent / "native"))
engine = pytest.importorskip("_kivarno_test_engine", reason="the engine test hooks are not built")


def gram_with(values, seed):
    rng = np.random.default_rng(seed)
    Q, _ = np.linalg.qr(rng.standard_normal((len(values), len(values))))
    return (Q * np.asarray(values, dtype=float)) @ Q.T


CASES = {
    # name: (G, cut)
    "one below": (gram_with([9.0, 4.0, 2.5, 1.0, 0.3, 0.004], 1), 0.01),
    "none below": (gram_with([9.0, 4.0, 2.5, 1.0, 0.3], 2), 0.1),
    "every one below": (gram_with([0.9, 0.5, 0.2, 0.05], 3), 1.0),
    "a double eigenvalue below": (gram_with([8.0, 3.0, 1.0, 0.02, 0.02, 0.5], 4), 0.1),
    "a cluster below": (gram_with([8.0, 3.0, 1.0, 0.02, 0.02 + 1e-9, 0.02 - 1e-9], 5), 0.1),
    "rank deficient": (gram_with([5.0, 2.0, 1.0, 0.0, 0.0], 6), 1e-6),
    "split into blocks": (np.diag([3.0, 0.01, 2.0, 0.01, 0.5]), 0.1),
    "one by one": (np.array([[0.04]]), 0.1),
    "two by two": (np.array([[1.0, 0.999], [0.999, 1.0]]), 0.01),
    "a Talos level's size": (gram_with(np.geomspace(8.0, 1e-3, 15), 7), 0.01),
    "large entries": (gram_with([4e8, 1e8, 3e2], 8), 1e3),
}


@pytest.mark.parametrize("name", list(CASES))
def test_eigenvalues_and_vectors_match_eigh(name):
    G, cut = CASES[name]
    expected = np.linalg.eigvalsh(G)
    size = np.abs(expected).max()
    largest, smallest, below, values, vectors, all_values, all_vectors = engine.gram_spectrum(
        np.asfortranarray(G), cut)
    tolerance = 1e-13 * size
    assert largest == pytest.approx(expected[-1], abs=tolerance), "largest eigenvalue"
    assert smallest == pytest.approx(expected[0], abs=tolerance), "smallest eigenvalue"
    assert below == np.count_nonzero(expected < cut), "eigenvalues below the cut"
    np.testing.assert_allclose(values, expected[:below], atol=tolerance, err_msg="lowest values")
    np.testing.assert_allclose(all_values, expected, atol=tolerance, err_msg="every value")
    for found, vals in ((vectors, values), (all_vectors, all_values)):
        # Unit, mutually orthogonal, and eigenvectors: G V = V diag(values).
        np.testing.assert_allclose(found.T @ found, np.eye(len(vals)), atol=1e-12,
                                   err_msg="orthonormal vectors")
        np.testing.assert_allclose(G @ found, found * vals, atol=1e-12 * size,
                                   err_msg="eigenvectors")


def start_pairs(expected):
    """Guesses of the extremes a caller may pass: just outside them, exactly
    on them, far outside, inside the spectrum (swapped, or the middle), and
    none (NaN). Only the ones outside may be used; the others must not
    change the answer."""
    top, bottom = expected[-1], expected[0]
    middle = expected[len(expected) // 2]
    size = max(abs(top), 1.0)
    return {
        "just outside": (top * (1 + 1e-6) + 1e-12, bottom - 1e-6 * size),
        "on them": (top, bottom),
        "far outside": (100.0 * size, -100.0 * size),
        "swapped": (bottom, top),
        "middle": (middle, middle),
        "none": (np.nan, np.nan),
    }


@pytest.mark.parametrize("name", list(CASES))
def test_extremes_from_guesses_match_eigh(name):
    G, _ = CASES[name]
    expected = np.linalg.eigvalsh(G)
    tolerance = 1e-13 * np.abs(expected).max()
    for start, (above, below) in start_pairs(expected).items():
        largest, smallest = engine.gram_extremes_from(np.asfortranarray(G), above, below)
        assert largest == pytest.approx(expected[-1], abs=tolerance), f"largest from {start}"
        assert smallest == pytest.approx(expected[0], abs=tolerance), f"smallest from {start}"
