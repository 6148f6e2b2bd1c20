#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets.

    /usr/bin/python3 tests/fuzz/make_corpus.py [OUTPUT_DIR]   (default: tests/fuzz/corpus;
    Debian's python3 with python3-pil)

plugmain: host scripts in the byte encoding that plugmain_fuzz.cpp decodes with
libFuzzer's FuzzedDataProvider (integers are taken from the end of the input,
one byte per 256 values of their range, most significant byte first; an
integer of a range [lo, hi] is stored as value - lo). Each `Script` method
below mirrors one harness action and must consume exactly what it does.

fxhost: command lines (mode byte, then NUL-separated arguments), output
patterns, and small PNG and JPEG pictures made with Pillow.

Files named regression_* are reproducers of faults the fuzzers found, kept as
they were found; this script neither writes nor removes them.
"""
import io
import os
import struct
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))

# Harness constants (plugmain_fuzz.cpp).
MAX_EDGE = 256
PARAMS = 12
MIX = 9
PERSON = 10
ACTIONS = 16  # the last action of Script::act()

# Fault kinds of plugmain_fuzz.cpp's armFault, in its order; the last one is
# a program step by pass name.
FAULTS = ["shader compile", "framebuffer incomplete", "texture storage", "read-back map", "analysis throws",
          "thread start", "fence unsignalled", "program"]
PASSES = ["copy", "subject-down", "subject-refine", "subject-alpha", "Zorv FX Pinprint"]
STEPS = ["vs", "fs", "link"]
MAX_FAULT_TIMES = 16
MAX_FENCE_POLLS = 48
MAX_INFO_LOG = 5000


class Script:
    def __init__(self):
        self.consumed = bytearray()  # in the order the harness takes them
        self.textures = 1  # the harness makes one texture and one framebuffer first
        self.framebuffers = 1
        self.live = 0

    # ---- FuzzedDataProvider ----
    def integer(self, value, lo, hi):
        assert lo <= value <= hi, (value, lo, hi)
        span, v = hi - lo, value - lo
        n = 0
        while span >> (8 * n):
            n += 1
        self.consumed += v.to_bytes(n, "big") if n else b""

    def boolean(self, b):
        self.integer(1 if b else 0, 0, 255)

    def probability(self, p):
        self.integer(round(p * 0xFFFFFFFF), 0, 0xFFFFFFFF)

    def data(self):
        return bytes(reversed(self.consumed))

    def action(self, k):
        self.integer(k, 0, ACTIONS)

    # ---- values ----
    def edge(self, v):
        self.integer(5, 0, 15)
        self.integer(v, 1, MAX_EDGE)

    def viewport(self, w, h):
        self.boolean(True)  # x = 0
        self.boolean(True)  # y = 0
        self.edge(w)
        self.edge(h)

    def live_handle(self, i=0):
        self.integer(3, 0, 9)
        self.integer(i, 0, max(self.live - 1, 0))

    def value(self, v):
        """A float: half steps from -0.5 to 3 exactly, else a probability."""
        if v * 2 == int(v * 2) and -0.5 <= v <= 3:
            self.integer(9, 0, 13)
            self.integer(int(v * 2), -1, 6)
        else:
            self.integer(10, 0, 13)
            self.probability(v)

    def special(self, case):
        """0 NaN, 1 +inf, 2 -inf, 3 denormal, 4 -0, 5 max, 6 -max."""
        self.integer(case, 0, 13)

    # ---- actions ----
    def add_texture(self, hw, hh, w, h, fmt=0, seed=0x1234):
        self.action(0)
        self.integer(hw, 1, MAX_EDGE)
        self.integer(hh, 1, MAX_EDGE)
        self.boolean(w == hw)
        if w != hw:
            self.integer(w, 1, hw)
        self.boolean(h == hh)
        if h != hh:
            self.integer(h, 1, hh)
        self.integer(fmt, 0, 7)
        self.integer(seed, 0, 0xFFFFFFFF)
        self.textures += 1

    def add_framebuffer(self, w, h):
        self.action(2)
        self.integer(w, 1, MAX_EDGE)
        self.integer(h, 1, MAX_EDGE)
        self.framebuffers += 1

    def log_callback(self, which):  # 0 counting, 1 none, 2 re-entering
        self.action(4)
        self.integer(which, 0, 2)

    def create(self, w, h, fails=False):
        """`fails`: an armed fault makes the set-up fail, so the host gets no instance."""
        self.action(5)
        self.viewport(w, h)
        self.boolean(False)  # keep the viewport as given
        if not fails:
            self.live += 1

    def draw(self, instance=0, texture=0, framebuffer=0):
        self.action(7)
        for _ in range(2):  # the input and an ignored second input, both honest
            self.integer(texture, 0, self.textures - 1)
            self.integer(8, 0, 15)
        self.integer(1, 0, 7)  # one input
        self.integer(2, 0, 15)  # the input array as given
        self.integer(framebuffer, 0, self.framebuffers - 1)
        self.integer(2, 0, 31)  # that framebuffer
        self.live_handle(instance)
        self.integer(1, 0, 31)  # a frame record

    def set_param(self, index, v=None, special=None, instance=0):
        self.action(10)
        self.integer(1, 0, 3)
        self.integer(index, 0, PARAMS - 1)
        if special is not None:
            self.special(special)
        else:
            self.value(v)
        self.live_handle(instance)

    def resize(self, w, h, instance=0):
        self.action(11)
        self.viewport(w, h)
        self.live_handle(instance)

    def destroy(self, instance=0):
        self.action(12)
        self.live_handle(instance)
        self.live -= 1

    def query(self, code, index=0, instance=None):
        """A call of `code` with an index argument or its default record."""
        self.action(13)
        self.integer(1, 0, 7)
        self.integer(code, 0, 60)
        if instance is None:
            self.integer(0, 0, 9)  # no handle
        else:
            self.live_handle(instance)
        self.integer(2, 0, 7)  # the record the code expects
        if code in (5, 6, 7, 9, 15, 16, 31, 32, 43, 44, 45, 47, 48):
            self.integer(3, 0, 7)
            self.integer(index, 0, PARAMS - 1)
        elif code in (10, 49, 40):
            self.boolean(True)
            self.integer(index, 0, 20)
        elif code in (35, 36):
            self.integer(3, 0, 7)
            self.integer(index, 0, PARAMS - 1)
            self.boolean(True)
            self.integer(1, 0, 5)
        elif code in (50, 51):
            self.integer(3, 0, 7)
            self.integer(index, 0, PARAMS - 1)
            self.integer(4, 0, 24)
            self.integer(1, 0, 7)
        elif code == 41:
            self.integer(3, 0, 7)
            self.integer(index, 0, PARAMS - 1)
        elif code == 42:
            self.boolean(True)
        elif code == 46:
            self.boolean(True)
            self.integer(2, 0, 4)
        elif code == 38:
            self.value(0.6)  # 120 bpm
            self.value(0.25)
        elif code in (8, 17, 18, 23, 20, 37):
            raise ValueError("use the dedicated action")
        elif code != 39:  # every other code gets a small number
            self.integer(0, 0, 20)

    def fault(self, kind, times=1, pass_name=None, step=None, log_length=None):
        """Arms one fault seam: a kind of FAULTS, or "program" with a pass and a step."""
        self.action(16)
        self.integer(FAULTS.index(kind), 0, len(FAULTS) - 1)
        if kind == "program":
            self.integer(PASSES.index(pass_name), 0, len(PASSES) - 1)
            self.integer(STEPS.index(step), 0, 2)
            self.boolean(log_length is None)
            if log_length is not None:
                self.integer(log_length, 0, MAX_INFO_LOG)
        else:
            self.integer(times, 1, MAX_FENCE_POLLS if kind == "fence unsignalled" else MAX_FAULT_TIMES)

    def dirty(self, kinds):
        """Leaves GL state dirty: kinds from plugmain_fuzz.cpp's dirtyState."""
        self.action(3)
        self.integer(len(kinds), 1, 4)
        for k in kinds:
            self.integer(k, 0, 11)
            if k == 0:
                self.integer(0, 0, self.framebuffers - 1)
                self.integer(0, 0, 2)
            elif k == 1:
                self.integer(4, 1, 16)
                for _ in range(4):
                    self.integer(0, 0, self.textures - 1)
                    self.boolean(False)
                self.integer(3, 0, 15)
            elif k == 4 or k == 5:
                self.integer(0, 0, 3)  # alignment 1
                self.integer(333, 0, 1000)
                self.integer(7, 0, 300)
                self.integer(5, 0, 300)
                self.boolean(False)
            elif k == 6:
                self.boolean(True)
            elif k == 7:
                for v, hi in ((2, 8), (2, 8), (5, 16), (5, 16)):
                    self.integer(v, 0, hi)
            elif k == 8:
                for b in (True, False, True, False):
                    self.boolean(b)
            elif k == 11:
                self.integer(3, 0, 8)
                self.integer(3, 0, 8)


def plugmain_seeds():
    seeds = {}

    s = Script()
    s.create(64, 64)
    for _ in range(3):
        s.draw()
    s.destroy()
    seeds["create_draw_destroy"] = s

    s = Script()
    s.create(64, 64)
    for i, v in enumerate([0.0, 1.0, 0.5, 3.0, 2.5, 1.0, 0.3, 0.0, 0.9, 1.0, 1.5, 0.75]):
        s.set_param(i, v)
    s.draw()
    for i in range(PARAMS):
        s.query(7, i, instance=0)
    for case in range(7):
        s.set_param(case, special=case)
    s.draw()
    s.destroy()
    seeds["parameter_sweep"] = s

    s = Script()
    s.create(64, 64)
    s.draw()
    s.resize(32, 48)
    s.draw()
    s.resize(MAX_EDGE, 1)
    s.draw()
    s.destroy()
    seeds["resize"] = s

    s = Script()
    s.create(64, 64)
    s.set_param(MIX, 0.0)
    s.draw()
    s.dirty([2, 3, 4, 5])
    s.draw()
    s.dirty([1, 6, 9, 10])
    s.draw()
    s.set_param(MIX, 1.0)
    s.dirty([0, 4, 5, 11])
    s.draw()
    s.destroy()
    seeds["pass_through_dirty_state"] = s

    # A host that leaves the scissor test or a partial colour mask on. The
    # plugin resets both after the frame; PLUGMAIN_FUZZ_STRICT_STATE=1 also
    # asks that the pass-through is not clipped or masked by them.
    for name, kinds in (("pass_through_scissor", [7]), ("pass_through_colour_mask", [8])):
        s = Script()
        s.create(64, 64)
        s.set_param(MIX, 0.0)
        s.dirty(kinds)
        s.draw()
        s.destroy()
        seeds[name] = s

    s = Script()
    for code in list(range(0, 8)) + [9, 10, 13, 15, 16, 19, 21, 22] + list(range(31, 37)) + list(range(38, 52)) + [2, 60]:
        s.query(code, 1)
    seeds["process_queries"] = s

    s = Script()
    for _ in range(3):
        s.create(48, 32)
    s.draw(0)
    s.draw(1)
    s.draw(2)
    s.destroy(1)
    s.draw(1)
    s.action(7)  # a frame for a destroyed instance
    for _ in range(2):
        s.integer(0, 0, 0)
        s.integer(8, 0, 15)
    s.integer(1, 0, 7)
    s.integer(2, 0, 15)
    s.integer(2, 0, 31)
    s.integer(1, 0, 9)  # a stale handle
    s.integer(0, 0, 0)
    s.integer(1, 0, 31)
    seeds["several_instances"] = s

    s = Script()
    s.add_texture(64, 32, 37, 19, seed=99)
    s.add_framebuffer(50, 30)
    s.create(50, 30)
    s.draw(texture=1, framebuffer=1)
    s.set_param(PERSON, 2.0)
    s.draw(texture=1, framebuffer=1)
    s.set_param(PERSON, 3.0)
    s.draw(texture=1, framebuffer=1)
    s.destroy()
    seeds["odd_texture_sizes"] = s

    s = Script()
    s.log_callback(2)
    s.create(64, 64)
    s.draw()
    s.query(38, instance=0)
    s.query(16, 1, instance=0)
    s.log_callback(1)
    s.draw()
    s.destroy()
    seeds["log_callback_reentry"] = s

    # Faults inside the plugin, each followed by what a host goes on doing:
    # another instance, frames, parameters, destruction. Programs fail by
    # pass name at the set-up (the effect's with a driver log longer than the
    # plugin's log buffer); a log callback that calls back in sees the lines.
    for name, pass_name, step, log_length in (
            ("fault_program_link_refine", "subject-refine", "link", None),
            ("fault_program_vs_copy", "copy", "vs", None),
            ("fault_program_fs_effect_long_log", "Zorv FX Pinprint", "fs", 4095)):
        s = Script()
        s.log_callback(2)
        s.fault("program", pass_name=pass_name, step=step, log_length=log_length)
        s.create(64, 64, fails=True)
        s.create(64, 64)
        s.draw()
        s.set_param(PERSON, 1.0)
        s.draw()
        s.query(7, PERSON, instance=0)
        s.destroy()
        seeds[name] = s

    s = Script()
    s.fault("shader compile", 2)  # both shaders of the first program
    s.create(64, 64, fails=True)
    s.create(64, 64)
    s.draw()
    s.destroy()
    seeds["fault_shader_compile"] = s

    s = Script()
    s.fault("texture storage", 1)  # the set-up's own mask
    s.create(64, 64, fails=True)
    s.create(64, 64)
    s.fault("texture storage", 2)  # the analysis and mask targets of the first frame
    s.draw()
    s.draw()
    s.set_param(PERSON, 2.0)
    s.draw()
    s.destroy()
    seeds["fault_texture_storage"] = s

    s = Script()
    s.log_callback(2)
    s.create(64, 64)
    s.fault("framebuffer incomplete", 2)  # the first frame's analysis and mask targets
    for _ in range(3):
        s.draw()
    s.resize(48, 32)
    s.fault("framebuffer incomplete", 1)
    s.draw()
    s.destroy()
    seeds["fault_framebuffer_incomplete"] = s

    # The analysis: a read-back that cannot be mapped, fences that do not
    # signal, a worker whose frames throw, a thread that cannot start.
    for name, kind, times, frames in (("fault_readback_map", "read-back map", 4, 8),
                                      ("fault_fence_unsignalled", "fence unsignalled", 24, 8),
                                      ("fault_analysis_throws", "analysis throws", 4, 8)):
        s = Script()
        if kind == "analysis throws":  # its line is queued by the worker: a callback that calls back in gets it
            s.log_callback(2)
        s.create(64, 64)
        s.draw()
        s.fault(kind, times)
        for i in range(frames):
            s.draw()
            if i == 3:
                s.set_param(MIX, 0.5)
        s.destroy()
        seeds[name] = s

    s = Script()
    s.log_callback(2)
    s.fault("thread start", 2)
    s.create(64, 64)
    for _ in range(4):
        s.draw()
    s.set_param(PERSON, 3.0)
    s.draw()
    s.destroy()
    seeds["fault_thread_start"] = s

    return {name: sc.data() for name, sc in seeds.items()}


def fxhost_seeds():
    from PIL import Image  # python3-pil

    seeds = {}

    def args(mode, *words):
        return bytes([mode]) + b"\0".join(w.encode() for w in words)

    seeds["info"] = args(0, "plugin.so", "--json")
    seeds["render_minimal"] = args(1, "plugin.so", "--in", "in.png", "--out", "out.png")
    seeds["render_all_options"] = args(
        1, "plugin.so", "--in", "clip.mp4", "--out", "out_%05d.png", "--size", "640x360", "--frames", "24",
        "--fps", "29.97", "--realtime", "--set", "Bright = Big=1", "--set", "Shape=Diamond", "--bpm", "128",
        "--phase", "0.25", "--texture-pad", "1024x512", "--only-last")
    seeds["render_bad_size"] = args(1, "plugin.so", "--in", "a.png", "--out", "b.png", "--size", "0x16385")
    seeds["pattern"] = bytes([2]) + b"frames/out_%04d.png"
    seeds["pattern_percent"] = bytes([2]) + b"dir.v2/100%%_%d"

    def picture(fmt, mode, size, **kw):
        img = Image.new(mode, size)
        px = img.load()
        for y in range(size[1]):
            for x in range(size[0]):
                v = (x * 37 + y * 11) & 255
                px[x, y] = {"RGBA": (v, 255 - v, x * 9 & 255, 255 if x % 3 else 0),
                            "RGB": (v, 255 - v, y * 5 & 255), "L": v, "LA": (v, 200)}[mode]
        out = io.BytesIO()
        img.save(out, fmt, **kw)
        return out.getvalue()

    seeds["png_rgba"] = bytes([3]) + picture("PNG", "RGBA", (7, 5))
    seeds["png_grey_alpha_file"] = bytes([4]) + picture("PNG", "LA", (4, 3))
    seeds["png_rgb"] = bytes([3]) + picture("PNG", "RGB", (9, 9))
    seeds["jpeg_baseline"] = bytes([3]) + picture("JPEG", "RGB", (16, 8), quality=80)
    seeds["jpeg_progressive_file"] = bytes([4]) + picture("JPEG", "RGB", (12, 12), progressive=True, quality=60)
    seeds["jpeg_grey"] = bytes([3]) + picture("JPEG", "L", (8, 8), quality=90)
    return seeds


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "corpus")
    for target, seeds in (("plugmain", plugmain_seeds()), ("fxhost_cli", fxhost_seeds())):
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print(f"{folder}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
