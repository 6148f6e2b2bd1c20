"""Synthetic RGB-D scenes for training the depth network.

Every scene is ray cast in NumPy, so the depth is exact: z-depth in metres along the
camera axis, capped at FAR_M for sky and far fog. Images are 8-bit sRGB-like RGB,
row 0 at the top (the network's row order).

    python3 synth.py OUT.npz SEED COUNT [SIZE]

Textures are real photographs unpacked from Debian packages by setup.sh into
$DEPTH_WORK/debs/x (default .cache/depth-work in the project root); the photographs used to judge the
network on real footage are kept out of them.
"""
import glob
import os
import sys
import time

import numpy as np
from PIL import Image

FAR_M = 80.0        # depth of sky and of anything beyond it, metres
HIT_EPS = 1e-4      # smallest ray parameter counted as a hit, metres

WORK = os.environ.get("DEPTH_WORK", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".cache", "depth-work"))
TEXTURE_GLOBS = [
    "usr/share/backgrounds/mate/nature/*.jpg",
    "usr/share/backgrounds/*.jpg",
    "usr/share/kphotoalbum/demo/*.jpg",
    "usr/lib/python3/dist-packages/skimage/data/*.png",
    "usr/lib/python3/dist-packages/skimage/data/*.jpg",
]
# Photographs we judge the network on (and their siblings), the stereo pairs with ground
# truth, and drawings or scans that do not look like real surfaces.
HELD_OUT = ("astronaut", "anne_helene", "grand_canyon", "motorcycle", "aloe", "coffee", "messi",
            "fireman", "bar55", "solvay", "logo", "text", "page", "checker", "chessboard", "phantom",
            "palette", "foo3x5", "bw_", "block", "cell", "clock", "horse", "microaneurysms", "retina",
            "ihc", "hubble", "moon", "coins", "camera", "truncated", "diamond", "disk", "no_time",
            "color.png", "brick", "grass", "gravel", "rocket", "kidney", "lily", "cat", "chelsea")
# Photographs of people. Pasted flat on a box or a wall they would teach the
# network that a person is a painted surface; train.py uses them instead for
# the person ranking loss (see people.py).
PEOPLE = ("cold_water", "jesper", "new_wave", "pool", "qt-logo", "wayne", "basketball")


# ------------------------------------------------------------------ textures
def texture_files():
    root = os.path.join(WORK, "debs", "x")
    files = []
    for pattern in TEXTURE_GLOBS:
        files += sorted(glob.glob(os.path.join(root, pattern)))
    return [f for f in files if not any(h in os.path.basename(f).lower() for h in HELD_OUT + PEOPLE)]


def load_textures(seed=0, size=256):
    """Random square crops of each photograph, each as a box-filtered mip chain."""
    rng = np.random.default_rng(seed)
    chains = []
    for path in texture_files():
        im = Image.open(path).convert("RGB")
        w, h = im.size
        for _ in range(4 if max(w, h) > 1000 else 2):
            side = int(min(w, h) * rng.uniform(0.35, 1.0))
            x0, y0 = int(rng.integers(0, w - side + 1)), int(rng.integers(0, h - side + 1))
            level = np.asarray(im.crop((x0, y0, x0 + side, y0 + side)).resize((size, size), Image.BILINEAR),
                               np.float32) / 255.0
            chain = [level]
            while chain[-1].shape[0] > 4:
                a = chain[-1]
                chain.append(0.25 * (a[0::2, 0::2] + a[1::2, 0::2] + a[0::2, 1::2] + a[1::2, 1::2]))
            chains.append(chain)
    if not chains:
        sys.exit("no textures under %s/debs/x: run setup.sh first" % WORK)
    return chains


def sample(chain, u, v, texels_per_pixel):
    """Nearest texel of the mip level that matches the pixel footprint; mirrored repeat."""
    level = np.clip(np.log2(np.maximum(texels_per_pixel, 1e-6)), 0, len(chain) - 1).astype(np.int32)
    u = np.abs(np.mod(u, 2.0) - 1.0)
    v = np.abs(np.mod(v, 2.0) - 1.0)
    out = np.empty(u.shape + (3,), np.float32)
    for lv in np.unique(level):
        m = level == lv
        img = chain[lv]
        n = img.shape[0]
        out[m] = img[np.minimum((v[m] * n).astype(np.int32), n - 1), np.minimum((u[m] * n).astype(np.int32), n - 1)]
    return out


# ------------------------------------------------------------------ shapes
# Each shape answers hit(O, D) -> ray parameter (inf = miss) and surface(P) -> normal, u, v
# (surface coordinates in metres). Rays: O is (1,3) or (N,3), D is (N,3) unit length.
class Sphere:
    def __init__(self, centre, radius, material):
        self.c, self.r, self.material = np.asarray(centre, np.float32), float(radius), material

    def hit(self, O, D):
        oc = O - self.c
        b = np.einsum("ij,ij->i", np.broadcast_to(oc, D.shape), D)
        disc = b * b - (np.einsum("ij,ij->i", oc, oc) - self.r * self.r)
        root = np.sqrt(np.maximum(disc, 0.0))
        t = np.where(-b - root > HIT_EPS, -b - root, -b + root)
        return np.where((disc >= 0) & (t > HIT_EPS), t, np.inf)

    def surface(self, P):
        n = (P - self.c) / self.r
        return n, np.arctan2(n[:, 0], n[:, 2]) * self.r, P[:, 1]

    def footprint(self):
        return self.c, self.r


class Capsule:
    """Segment a-b swept by a sphere: limbs, torsos, poles."""
    def __init__(self, a, b, radius, material):
        self.a, self.b = np.asarray(a, np.float32), np.asarray(b, np.float32)
        self.r, self.material = float(radius), material

    def hit(self, O, D):
        ab = self.b - self.a
        ao = np.broadcast_to(O - self.a, D.shape)
        abab = float(ab @ ab)
        abd, abo = D @ ab, ao @ ab
        do, oo = np.einsum("ij,ij->i", D, ao), np.einsum("ij,ij->i", ao, ao)
        qa = abab - abd * abd
        qb = abab * do - abo * abd
        qc = abab * oo - abo * abo - self.r * self.r * abab
        disc = qb * qb - qa * qc
        with np.errstate(divide="ignore", invalid="ignore"):
            t = (-qb - np.sqrt(np.maximum(disc, 0.0))) / qa
        along = abo + t * abd
        side = (disc >= 0) & (along > 0) & (along < abab) & (t > HIT_EPS)
        end = np.where((along <= 0)[:, None], ao, ao - ab)
        eb = np.einsum("ij,ij->i", D, end)
        ed = eb * eb - (np.einsum("ij,ij->i", end, end) - self.r * self.r)
        te = -eb - np.sqrt(np.maximum(ed, 0.0))
        cap = (disc >= 0) & ~side & (ed > 0) & (te > HIT_EPS)
        return np.where(side, t, np.where(cap, te, np.inf))

    def surface(self, P):
        ab = self.b - self.a
        s = np.clip(((P - self.a) @ ab) / float(ab @ ab), 0.0, 1.0)
        n = (P - (self.a + s[:, None] * ab)) / self.r
        return n, np.arctan2(n[:, 0], n[:, 2]) * self.r, s * float(np.sqrt(ab @ ab))

    def footprint(self):
        low = self.a if self.a[1] < self.b[1] else self.b
        return low, 1.5 * self.r


class Box:
    """Box with half extents `half`, turned by `yaw` radians about the vertical axis."""
    def __init__(self, centre, half, yaw, material):
        self.c, self.half, self.material = np.asarray(centre, np.float32), np.asarray(half, np.float32), material
        cy, sy = np.cos(yaw), np.sin(yaw)
        self.to_local = np.array([[cy, 0, -sy], [0, 1, 0], [sy, 0, cy]], np.float32)

    def hit(self, O, D):
        o = np.broadcast_to((O - self.c) @ self.to_local.T, D.shape)
        d = D @ self.to_local.T
        with np.errstate(divide="ignore", invalid="ignore"):
            t1, t2 = (-self.half - o) / d, (self.half - o) / d
            near, far = np.nanmax(np.minimum(t1, t2), 1), np.nanmin(np.maximum(t1, t2), 1)
        t = np.where(near > HIT_EPS, near, far)
        return np.where((far >= near) & (far > HIT_EPS), t, np.inf)

    def surface(self, P):
        p = (P - self.c) @ self.to_local.T
        axis = np.argmax(np.abs(p) / self.half, 1)
        rows = np.arange(len(p))
        nl = np.zeros_like(p)
        nl[rows, axis] = np.sign(p[rows, axis])
        return nl @ self.to_local, np.where(axis == 0, p[:, 2], p[:, 0]), np.where(axis == 1, p[:, 2], p[:, 1])

    def footprint(self):
        return self.c - np.array([0, self.half[1], 0], np.float32), float(np.hypot(self.half[0], self.half[2]))


class Cutout:
    """A photographed person on an upright plane facing the camera (z = const),
    alpha-tested by our segmenter's mask (people.cutouts). Its colours are
    the photograph's own, not shaded; it casts shadows like any shape."""
    def __init__(self, rgba, size, left, bottom, z, width, height, flip):
        self.rgba, self.hw = rgba, size
        self.x0, self.y1, self.z, self.w, self.h, self.flip = left, bottom + height, z, width, height, flip
        self.material = None
        self.gain = 1.0

    def _uv(self, P):
        u = np.clip((P[:, 0] - self.x0) / self.w, 0, 1)
        v = np.clip((self.y1 - P[:, 1]) / self.h, 0, 0.9999)
        return np.minimum(1 - u if self.flip else u, 0.9999), v

    def _texel(self, u, v):
        return self.rgba[(v * self.hw[0]).astype(np.int32), (u * self.hw[1]).astype(np.int32)]

    def hit(self, O, D):
        with np.errstate(divide="ignore", invalid="ignore"):
            t = (self.z - O[:, 2]) / D[:, 2]
        P = O + D * np.where(np.isfinite(t), t, 0)[:, None]
        inside = (t > HIT_EPS) & (P[:, 0] >= self.x0) & (P[:, 0] < self.x0 + self.w) & \
            (P[:, 1] <= self.y1) & (P[:, 1] > self.y1 - self.h)
        t = np.where(inside, t, np.inf)
        if inside.any():
            u, v = self._uv(P[inside])
            t[np.nonzero(inside)[0][self._texel(u, v)[:, 3] < 0.5]] = np.inf
        return t

    def surface(self, P):
        n = np.zeros_like(P)
        n[:, 2] = -1
        u, v = self._uv(P)
        return n, u, v

    def colour(self, P):
        u, v = self._uv(P)
        return self._texel(u, v)[:, :3] * self.gain

    def footprint(self):
        return np.array([self.x0 + self.w / 2, self.y1 - self.h, self.z], np.float32), self.w / 2


# People cut out of photographs (people.py writes the file; none: no picture people).
CUTOUTS = None


def load_cutouts():
    path = os.path.join(WORK, "people_cutouts.npz")
    if not os.path.exists(path):
        print("no %s: scenes without picture people (run people.py)" % path)
        return None
    with np.load(path) as d:
        return d["rgba"], d["sizes"], d["cut"]


def add_cutout(shapes, rng, sc, z, x_centre):
    """A cut-out person at depth z. Whole figures stand on the ground; people
    cut off at the chest or waist fill the frame from below its bottom edge,
    as in a portrait."""
    rgba, sizes, cut = CUTOUTS
    k = int(rng.integers(len(rgba)))
    h_px, w_px = sizes[k]
    if cut[k]:
        below = sc["cam_h"] + z * np.tan(sc["pitch"] - sc["vfov"] / 2) - 0.05
        top = sc["cam_h"] + z * np.tan(sc["pitch"] + sc["vfov"] * rng.uniform(-0.05, 0.4))
        bottom, height = below, max(0.3, top - below)
    else:
        bottom, height = 0.0, rng.uniform(1.5, 1.9)
    width = height * w_px / h_px
    c = Cutout(rgba[k], (h_px, w_px), x_centre - width / 2, bottom, z, width, height, rng.random() < 0.5)
    c.gain = rng.uniform(0.8, 1.2)
    shapes.append(c)


# ------------------------------------------------------------------ scenes
def tint(rng, saturation):
    c = rng.uniform(0.15, 0.9, 3)
    return (c.mean() + (c - c.mean()) * saturation).astype(np.float32)


def textured(rng, n_tex, saturation, metres):
    """Material: (texture index or None, colour multiplier, metres per texture repeat)."""
    return (int(rng.integers(n_tex)), tint(rng, saturation) * 1.35, rng.uniform(*metres))


def add_person(shapes, rng, x, z, scale, yaw, n_tex):
    height = 1.75 * scale
    hip, shoulder = 0.50 * height, 0.80 * height
    right = np.array([np.cos(yaw), 0, -np.sin(yaw)], np.float32)
    forward = np.array([np.sin(yaw), 0, np.cos(yaw)], np.float32)
    feet = np.array([x, 0, z], np.float32)
    up = np.array([0, 1, 0], np.float32)
    stride = rng.uniform(-0.18, 0.18) * scale
    legs = textured(rng, n_tex, 0.3, (0.3, 1.0))
    top = textured(rng, n_tex, 0.5, (0.3, 1.0))
    skin = (None, np.array([[0.85, 0.65, 0.55], [0.6, 0.42, 0.3], [0.4, 0.27, 0.18], [0.95, 0.78, 0.68]]
                           [rng.integers(4)], np.float32) * rng.uniform(0.85, 1.1), 1.0)
    for s in (-1, 1):
        shapes.append(Capsule(feet + right * (0.1 * s * scale) + forward * (s * stride) + up * 0.07 * scale,
                              feet + right * (0.09 * s * scale) + up * hip, 0.07 * scale, legs))
        sh = feet + right * (0.2 * s * scale) + up * shoulder
        hand = sh + right * (s * rng.uniform(0.02, 0.15) * scale) - forward * (s * stride * 0.8) - up * 0.36 * height
        shapes.append(Capsule(hand, sh, 0.05 * scale, top if rng.random() < 0.7 else skin))
    shapes.append(Capsule(feet + up * (hip + 0.05 * height), feet + up * shoulder, 0.16 * scale, top))
    shapes.append(Sphere(feet + up * 0.915 * height, 0.071 * height, skin))
    if rng.random() < 0.8:
        hair = np.array([[0.1, 0.07, 0.05], [0.3, 0.2, 0.1], [0.6, 0.5, 0.3], [0.05, 0.05, 0.05]][rng.integers(4)],
                        np.float32)
        shapes.append(Sphere(feet + up * 0.93 * height - forward * 0.012 * height, 0.0735 * height, (None, hair, 1.0)))


def make_scene(rng, n_tex):
    kind = rng.choice(["outdoor", "indoor", "portrait"], p=[0.45, 0.35, 0.2])
    sc = {"kind": kind}
    if kind == "portrait":
        sc["cam_h"], pitch_deg, fov_deg = rng.uniform(1.1, 1.8), rng.uniform(-12, 6), rng.uniform(30, 60)
    else:
        sc["cam_h"] = rng.uniform(0.4, 1.9) if rng.random() < 0.8 else rng.uniform(1.9, 6.0)
        pitch_deg, fov_deg = rng.uniform(-30, 8), rng.uniform(35, 75)
    sc["pitch"], sc["roll"], sc["vfov"] = np.deg2rad(pitch_deg), np.deg2rad(rng.normal(0, 2.5)), np.deg2rad(fov_deg)
    # The worker squeezes any frame into a square, so train on squeezed views too.
    sc["squeeze"] = float(np.exp(rng.uniform(np.log(0.6), np.log(1.9))))
    sun = np.array([rng.uniform(-1, 1), rng.uniform(0.35, 1.2), rng.uniform(-1, 0.6)], np.float32)
    sc["sun"] = sun / np.linalg.norm(sun)
    sc["sun_power"], sc["ambient"] = rng.uniform(0.5, 1.1), rng.uniform(0.25, 0.55)
    sc["sun_colour"] = np.array([1.0, rng.uniform(0.85, 1.0), rng.uniform(0.7, 1.0)], np.float32)
    sc["ground"] = textured(rng, n_tex, 0.4, (1.0, 6.0))
    shapes = []
    if kind == "indoor" or (kind == "portrait" and rng.random() < 0.5):
        sc["room"] = {"half_w": rng.uniform(1.5, 5), "front": rng.uniform(2.0, 12), "back": rng.uniform(0.5, 3),
                      "height": max(sc["cam_h"] + 0.4, rng.uniform(2.3, 3.6)), "shift": rng.uniform(-0.5, 0.5),
                      "walls": [textured(rng, n_tex, 0.4, (0.8, 4)) for _ in range(5)]}
        if kind == "portrait" and rng.random() < 0.5:
            # a studio: plain light backdrop and floor, the look of a cut-out on a flat fill
            plain = (None, np.clip(tint(rng, 0.3) * 0.5 + rng.uniform(0.35, 0.6), 0, 1).astype(np.float32), 1.0)
            sc["room"]["walls"] = [plain] * 5
            sc["ground"] = plain
        sc["fog_m"], sc["ambient"] = np.inf, rng.uniform(0.35, 0.6)
        reach = sc["room"]["front"] - 0.5
        x_limit = lambda z: sc["room"]["half_w"] - 0.4
    else:
        sc["room"] = None
        sc["fog_m"] = rng.uniform(40, 400)
        top = np.array([rng.uniform(0.2, 0.5), rng.uniform(0.4, 0.7), rng.uniform(0.7, 1.0)], np.float32)
        sc["sky_top"], sc["sky_horizon"] = top, np.clip(top + rng.uniform(0.2, 0.45), 0, 1).astype(np.float32)
        if rng.random() < 0.25:   # overcast
            g = rng.uniform(0.6, 0.9)
            sc["sky_top"], sc["sky_horizon"] = np.full(3, g, np.float32), np.full(3, min(1.0, g + 0.1), np.float32)
            sc["sun_power"] *= 0.4
            sc["ambient"] += 0.2
        for _ in range(rng.integers(0, 8)):   # distant buildings and backdrops
            dist, ang = rng.uniform(12, 70), rng.uniform(-0.9, 0.9)
            w, h, d = rng.uniform(3, 25), rng.uniform(2, 25), rng.uniform(3, 20)
            b = Box([dist * np.sin(ang), h / 2, dist * np.cos(ang)], [w / 2, h / 2, d / 2], rng.uniform(-0.6, 0.6),
                    textured(rng, n_tex, 0.4, (3, 12)))
            b.casts = False
            shapes.append(b)
        reach = 25.0
        x_limit = lambda z: 0.8 * z + 1
    if kind == "portrait":
        z = rng.uniform(0.7, 2.2)
        add_person(shapes, rng, rng.uniform(-0.3, 0.3) * z, z, rng.uniform(0.9, 1.1), rng.uniform(-0.5, 0.5), n_tex)
    for _ in range(rng.integers(0, 2) if kind == "portrait" else rng.integers(0, 4)):
        z = rng.uniform(1.5, max(2.0, min(reach, 20)))
        add_person(shapes, rng, rng.uniform(-1, 1) * min(x_limit(z), 0.7 * z + 0.5), z, rng.uniform(0.6, 1.1),
                   rng.uniform(-np.pi, np.pi), n_tex)
    if CUTOUTS is not None and rng.random() < 0.5:
        for _ in range(1 if kind == "portrait" or rng.random() < 0.6 else 2):
            z = rng.uniform(0.8, 2.2) if kind == "portrait" else rng.uniform(1.0, max(1.5, min(reach, 12)))
            add_cutout(shapes, rng, sc, z, rng.uniform(-0.6, 0.6) * min(x_limit(z), 0.5 * z + 0.3))
    for _ in range(rng.integers(2, 14)):      # props
        z = rng.uniform(1.0, max(1.5, min(reach, 30)))
        x = rng.uniform(-1, 1) * min(x_limit(z), 0.8 * z + 1)
        mat = textured(rng, n_tex, 0.6, (0.5, 3)) if rng.random() < 0.7 else (None, tint(rng, 0.8), 1.0)
        shape = rng.choice(["box", "sphere", "pole"], p=[0.5, 0.25, 0.25])
        if shape == "box":
            half, lift = rng.uniform(0.1, 1.0, 3), 0.0
            if rng.random() < 0.15:   # table top or shelf
                half[1], lift = rng.uniform(0.02, 0.05), rng.uniform(0.4, 1.0)
            shapes.append(Box([x, lift + half[1], z], half, rng.uniform(-np.pi, np.pi), mat))
        elif shape == "sphere":
            r = rng.uniform(0.1, 0.8)
            shapes.append(Sphere([x, r, z], r, mat))
        else:
            shapes.append(Capsule([x, 0, z], [x, rng.uniform(0.3, 4.0), z], rng.uniform(0.05, 0.5), mat))
    sc["shapes"] = shapes
    return sc


# ------------------------------------------------------------------ rendering
def camera_to_world(pitch, roll):
    cp, sp, cr, sr = np.cos(pitch), np.sin(pitch), np.cos(roll), np.sin(roll)
    tilt = np.array([[1, 0, 0], [0, cp, sp], [0, -sp, cp]], np.float32)   # positive pitch looks up
    bank = np.array([[cr, -sr, 0], [sr, cr, 0], [0, 0, 1]], np.float32)
    return (tilt @ bank).T


def shade(chains, material, n, u, v, t, D, pixel_angle):
    tex, colour, metres = material
    if tex is None:
        return np.clip(np.broadcast_to(colour, n.shape) * (1.0 + 0.04 * np.sin(u * 37 + v * 23))[:, None], 0, 1)
    chain = chains[tex]
    facing = np.abs(np.einsum("ij,ij->i", n, D)) + 0.05
    texels = t * pixel_angle / np.sqrt(facing) / metres * chain[0].shape[0]
    return np.clip(sample(chain, u / metres, v / metres, texels) * colour, 0, 1)


def render(sc, chains, size):
    tan_v = np.tan(sc["vfov"] / 2)
    tan_h = tan_v * sc["squeeze"]
    gx, gy = np.meshgrid((np.arange(size) + 0.5) / size * 2 - 1, 1 - (np.arange(size) + 0.5) / size * 2)
    rays = np.stack([gx * tan_h, gy * tan_v, np.ones_like(gx)], -1).reshape(-1, 3).astype(np.float32)
    length = np.linalg.norm(rays, axis=1)
    D = (rays / length[:, None]) @ camera_to_world(sc["pitch"], sc["roll"])
    O = np.array([[0, sc["cam_h"], 0]], np.float32)
    count = D.shape[0]
    best = np.full(count, np.inf, np.float32)
    owner = np.full(count, -1, np.int32)   # -1 sky, -2 ground, -3..-7 room faces, >= 0 shapes

    def keep(t, who):
        m = t < best
        best[m] = t[m]
        owner[m] = who

    with np.errstate(divide="ignore", invalid="ignore"):
        t = (0.0 - O[0, 1]) / D[:, 1]
    keep(np.where(t > HIT_EPS, t, np.inf), -2)
    room = sc["room"]
    faces = []
    if room:
        x0 = room["shift"]
        faces = [(1, room["height"], (0, -1, 0)), (0, x0 - room["half_w"], (1, 0, 0)),
                 (0, x0 + room["half_w"], (-1, 0, 0)), (2, room["front"], (0, 0, -1)), (2, -room["back"], (0, 0, 1))]
        for k, (axis, at, _) in enumerate(faces):
            with np.errstate(divide="ignore", invalid="ignore"):
                t = (at - O[0, axis]) / D[:, axis]
            keep(np.where(t > HIT_EPS, t, np.inf), -3 - k)
    for k, s in enumerate(sc["shapes"]):
        keep(s.hit(O, D), k)
    hit = np.isfinite(best)
    t_hit = np.where(hit, best, 1e4)
    P = O + D * t_hit[:, None]
    colour = np.zeros((count, 3), np.float32)
    normal = np.zeros((count, 3), np.float32)
    pixel_angle = 2 * tan_v / size
    m = owner == -2
    if m.any():
        normal[m] = (0, 1, 0)
        colour[m] = shade(chains, sc["ground"], normal[m], P[m, 0], P[m, 2], t_hit[m], D[m], pixel_angle)
    for k, (axis, _, nrm) in enumerate(faces):
        m = owner == -3 - k
        if m.any():
            normal[m] = nrm
            u = P[m, 2] if axis == 0 else P[m, 0]
            v = P[m, 2] if axis == 1 else P[m, 1]
            colour[m] = shade(chains, room["walls"][k], normal[m], u, v, t_hit[m], D[m], pixel_angle)
    pictured = []
    for k, s in enumerate(sc["shapes"]):
        m = owner == k
        if m.any():
            n, u, v = s.surface(P[m])
            normal[m] = n
            if isinstance(s, Cutout):
                pictured.append((m, s.colour(P[m])))
            else:
                colour[m] = shade(chains, s.material, n, u, v, t_hit[m], D[m], pixel_angle)
    # Sun with hard shadows, hemispherical ambient, dark contact patches under things on the ground.
    ndl = np.maximum(normal @ sc["sun"], 0)
    lit = np.nonzero(hit & (ndl > 0))[0]
    shadow = np.ones(count, np.float32)
    if len(lit):
        origin = P[lit] + normal[lit] * 2e-3
        towards = np.broadcast_to(sc["sun"], origin.shape)
        blocked = np.zeros(len(lit), bool)
        for s in sc["shapes"]:
            blocked |= np.isfinite(s.hit(origin, towards))
        shadow[lit] = np.where(blocked, 0.0, 1.0)
    contact = np.ones(count, np.float32)
    g = owner == -2
    if g.any():
        ground = P[g]
        for s in sc["shapes"]:
            base, r = s.footprint()
            if base[1] - r > 0.3:
                continue
            d2 = ((ground[:, 0] - base[0]) ** 2 + (ground[:, 2] - base[2]) ** 2) / (r * r + 1e-6)
            contact[g] *= 1 - 0.45 * np.exp(-1.2 * d2)
    light = (sc["ambient"] * (0.75 + 0.25 * normal[:, 1]) * contact)[:, None] \
        + (sc["sun_power"] * ndl * shadow)[:, None] * sc["sun_colour"]
    colour *= light
    for m, c in pictured:   # already lit by the photograph's own light
        colour[m] = c * (sc["ambient"] + 0.5 * sc["sun_power"])
    depth = np.minimum(t_hit / length, FAR_M)   # ray length -> z-depth
    if not room:
        e = np.clip(D[:, 1], 0, 1)[:, None]
        sky = sc["sky_horizon"] * (1 - e) ** 2 + sc["sky_top"] * (1 - (1 - e) ** 2)
        haze = np.exp(-t_hit / sc["fog_m"])[:, None]
        colour = np.where(hit[:, None], colour * haze + sc["sky_horizon"] * (1 - haze), sky)
        depth = np.where(hit, depth, FAR_M)
    return colour.reshape(size, size, 3), depth.reshape(size, size).astype(np.float32)


def camera_look(img, rng):
    """Soft anti-aliasing stand-in, auto exposure, gamma, colour cast and sensor noise."""
    k = rng.uniform(0.2, 0.6)
    img = img * (1 - 2 * k / 3) + (np.roll(img, 1, 0) + np.roll(img, -1, 0) + np.roll(img, 1, 1)
                                   + np.roll(img, -1, 1)) * (k / 6)
    img = img * (rng.uniform(0.3, 0.55) / (float(img.mean()) + 1e-3)) * rng.uniform(0.9, 1.1, 3)
    img = np.clip(img, 0, 1) ** rng.uniform(0.8, 1.25)
    img = img + rng.normal(0, rng.uniform(0.003, 0.02), img.shape)
    return (np.clip(img, 0, 1) * 255 + 0.5).astype(np.uint8)


def make_shard(seed, count, size, chains):
    rng = np.random.default_rng(seed)
    images = np.zeros((count, size, size, 3), np.uint8)
    depths = np.zeros((count, size, size), np.float16)
    for i in range(count):
        sc = make_scene(rng, len(chains))
        img, depth = render(sc, chains, size)
        images[i], depths[i] = camera_look(img, rng), depth
    return images, depths


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: synth.py OUT.npz SEED COUNT [SIZE]")
    out, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    size = int(sys.argv[4]) if len(sys.argv) > 4 else 224
    start = time.time()
    chains = load_textures()
    global CUTOUTS
    CUTOUTS = load_cutouts()
    images, depths = make_shard(seed, count, size, chains)
    # Written under a hidden name that no shard pattern (*.npz) matches, then
    # renamed in one step: a trainer scanning the folder never sees a half file.
    tmp = os.path.join(os.path.dirname(out), "." + os.path.basename(out) + ".partial")
    with open(tmp, "wb") as f:   # a file object: np.savez would append .npz to a name
        np.savez(f, x=images, y=depths)
    os.replace(tmp, out)
    print("%s: %d images %dx%d from %d textures in %.0f s" % (out, count, size, size, len(chains), time.time() - start))


if __name__ == "__main__":
    main()
