"""Each example runs as a user runs it (its own process, no display),
shortened, and writes its figure where it is told to; the README's snippets
run as they stand."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
from conftest import example_robot_path
from kivarno import _kivarno_impl as k

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"

# script, its robot, arguments that keep it short, whether it plots, a line it prints
CASES = [
    ("solve_ik.py", "panda", [], False, "reached in"),
    ("position_ik.py", "panda", ["--targets", "2"], False, "target 2: reached"),
    (
        "velocity_loop_self_collision.py",
        "panda",
        ["--steps", "40"],
        True,
        "with collision avoidance:",
    ),
    ("talos_standing.py", "talos", ["--steps", "40"], True, "largest foot drift"),
]


@pytest.mark.parametrize("script, robot, arguments, plots, line", CASES, ids=[c[0] for c in CASES])
def test_example_runs_without_a_display(tmp_path, script, robot, arguments, plots, line):
    example_robot_path(robot)  # skips without example-robot-data
    if plots:
        pytest.importorskip("matplotlib")
        arguments = [*arguments, "--plot", str(tmp_path / "figure.png")]
    environment = {
        name: value
        for name, value in os.environ.items()
        if name not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")
    }
    environment["MPLCONFIGDIR"] = str(tmp_path / "matplotlib")
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *arguments],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert line in run.stdout, run.stdout
    if plots:
        assert (tmp_path / "figure.png").read_bytes().startswith(b"\x89PNG"), run.stdout
        assert "figure saved to" in run.stdout
    # Nothing else is left behind in the working directory.
    assert {p.name for p in tmp_path.iterdir()} <= {"figure.png", "matplotlib"}


def readme_snippets():
    """The Python blocks of the README's "Using kivarno" section, in order."""
    readme = (EXAMPLES.parent / "README.md").read_text()
    section = readme.split("\n## Using kivarno\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_readme_snippets_run_and_do_what_they_say():
    snippets = readme_snippets()
    assert len(snippets) == 3
    robots = {"panda_urdf": example_robot_path("panda"), "talos_urdf": example_robot_path("talos")}
    outcomes = []
    for snippet in snippets:
        namespace = dict(robots)
        exec(compile(snippet, "README.md", "exec"), namespace)
        outcomes.append(namespace)
    position, velocity, acceleration = outcomes
    for outcome in outcomes:
        assert outcome["result"].status == k.SolverStatus.SUCCESS
    reached = position["model"].get_frame_pose("panda_hand")
    assert np.linalg.norm(reached.translation - position["target"].translation) <= 1e-3
    assert velocity["model"].compute_min_collision_distance() >= 0.02 - 1e-3
    assert acceleration["torques"].shape == (acceleration["model"].nv,)


def test_without_matplotlib_the_hint_names_the_clones_install():
    # matplotlib hidden: the hint names the install from the clone, not the index.
    code = (
        "import sys; sys.modules['matplotlib'] = None; "
        f"sys.path.insert(0, {str(EXAMPLES)!r}); import example_support; example_support.pyplot()"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert 'pip install ".[examples]"' in run.stderr and "kivarno[examples]" not in run.stderr
