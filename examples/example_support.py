"""What the examples share: where the example robots are, and how a figure is
shown (or only saved when there is no display)."""

import os
import sys
from importlib.metadata import PackageNotFoundError, distribution
from pathlib import Path

# URDFs of the example-robot-data package (pip install example-robot-data),
# installed under its cmeel prefix; the meshes sit in the same package tree,
# so their package:// paths resolve without any setting.
ROBOTS = {
    "panda": "panda_description/urdf/panda.urdf",
    "talos": "talos_data/robots/talos_reduced.urdf",
}


def robot_urdf(name: str) -> str:
    """Absolute path of an example robot's URDF ("panda" or "talos")."""
    try:
        package = distribution("example-robot-data")
    except PackageNotFoundError:
        sys.exit(
            "the examples load their robots from example-robot-data: pip install example-robot-data"
        )
    path = Path(package.locate_file("cmeel.prefix/share/example-robot-data/robots")) / ROBOTS[name]
    if not path.is_file():
        sys.exit(f"example-robot-data has no {ROBOTS[name]}")
    return str(path.resolve())


def has_display() -> bool:
    """False on a Linux machine without X11 or Wayland (a CI runner, ssh)."""
    if not sys.platform.startswith("linux"):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def pyplot():
    """matplotlib's pyplot, drawing off screen (Agg) when there is no display."""
    try:
        import matplotlib
    except ImportError:
        sys.exit(
            "the examples plot with matplotlib: from the kivarno clone, "
            'pip install ".[examples]" (kivarno already installed: pip install matplotlib)'
        )
    if not has_display():
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def save_and_show(figure, path: str) -> None:
    """Saves the figure to `path`, then shows it if there is a display."""
    figure.savefig(path, dpi=120)
    print(f"figure saved to {path}")
    if has_display():
        pyplot().show()
