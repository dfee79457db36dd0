"""Prints where this Python finds packages installed under PREFIX, relative
to it: the first folder of its search path (or its user site) under
PREFIX/lib*, else its posix_prefix scheme's purelib there (which then needs
PYTHONPATH). cmake --install asks it.

    python3 install_dir.py PREFIX
"""

import os
import site
import sys
import sysconfig


def main() -> None:
    prefix = os.path.realpath(sys.argv[1])
    paths = list(sys.path)
    try:
        paths.append(site.getusersitepackages())
    except AttributeError:  # a virtual environment without site
        pass
    for path in paths:
        if not path.endswith(("site-packages", "dist-packages")):
            continue
        relative = os.path.relpath(os.path.realpath(path), prefix)
        if relative.startswith("lib"):
            print(relative)
            return
    scheme = sysconfig.get_path("purelib", "posix_prefix",
                                vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(scheme, prefix))


if __name__ == "__main__":
    main()
