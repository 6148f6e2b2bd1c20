"""Content digests of the data files under $DEPTH_WORK, to prove that a set
made again on another machine holds the same bits as the one a score was
measured on. One SHA-256 per array, over its dtype, shape and bytes (the .npz
container itself carries file times, so its own checksum would differ).

    python3 digest.py FILE.npz...      # prints "FILE ARRAY SHA256" lines (FILE relative to $DEPTH_WORK)
    python3 digest.py --check LIST     # recomputes every line of LIST; exit status 1 on any difference
"""
import hashlib
import os
import sys

import numpy as np

WORK = os.environ.get("DEPTH_WORK", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".cache", "depth-work"))


def digests(path):
    """(array name, hex digest) for every array of one .npz, in name order."""
    out = []
    with np.load(path) as d:
        for name in sorted(d.files):
            a = np.ascontiguousarray(d[name])
            h = hashlib.sha256()
            h.update(("%s %s\n" % (a.dtype.str, "x".join(str(n) for n in a.shape))).encode())
            h.update(a.tobytes())
            out.append((name, h.hexdigest()))
    return out


def check(listing):
    bad = 0
    want = {}
    with open(listing) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                file, name, digest = line.split()
                want.setdefault(file, {})[name] = digest
    for file, arrays in want.items():
        path = os.path.join(WORK, file)
        if not os.path.exists(path):
            print("%s: missing" % path)
            bad += 1
            continue
        got = dict(digests(path))
        for name, digest in arrays.items():
            ok = got.get(name) == digest
            bad += not ok
            print("%s %s: %s" % (file, name, "same" if ok else "DIFFERENT"))
    return bad


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        sys.exit(1 if check(sys.argv[2]) else 0)
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    for path in sys.argv[1:]:
        for name, digest in digests(path):
            print("%s %s %s" % (os.path.relpath(os.path.abspath(path), os.path.abspath(WORK)), name, digest))
