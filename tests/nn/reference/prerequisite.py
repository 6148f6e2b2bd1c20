"""A comparison whose prerequisite (the npm packages, python onnx, node, the
photographs) is missing: outside CI it is skipped and says why; in CI (CI set
in the environment to anything but "", "0" or "false") it fails with the same
reason, as the C++ suites do (tests/support/prerequisites.h)."""
import os

SKIP = 77


def in_ci():
    return os.environ.get("CI", "") not in ("", "0", "false")


def missing(reason):
    """Prints the reason; returns the exit status: 77 (skipped) or 1 in CI."""
    if in_ci():
        print("FAILED: %s (CI is set, so a missing prerequisite fails instead of skipping)" % reason)
        return 1
    print("SKIPPED: " + reason)
    return SKIP
