"""Train the depth network on synthetic RGB-D shards, with checkpoint and resume.

    nice -n 19 python3 train.py [--steps N] [--crop 128] [--bs 16] [--minutes M]

Re-running the same command resumes: from the full checkpoint
$DEPTH_CKPT/train_state.pt (model, optimiser, step, data order), or, when
only the model-only checkpoint $DEPTH_CKPT/depth_model.pt exists, from that
with a new optimiser. Both are written atomically every --save-minutes and on
SIGTERM/SIGINT. $DEPTH_CKPT defaults to $DEPTH_WORK/ckpt, outside the
repository: no training state is committed. New shards that appear in
$DEPTH_WORK/data are picked up at every validation. Never run in CI.

Each step also takes --rank-bs photographs of people (people.py) for a
ranking loss: a pixel well inside our person segmenter's mask is nearer than
one well outside it in the same horizontal band.
"""
import argparse
import json
import math
import os
import signal
import time

import numpy as np
import torch
import torch.nn.functional as F

import common
import people
from depthnet import DepthNet

ap = argparse.ArgumentParser()
ap.add_argument("--steps", type=int, default=45000, help="length of the learning-rate schedule")
ap.add_argument("--minutes", type=float, default=1e9, help="stop after this wall time")
ap.add_argument("--bs", type=int, default=16)
ap.add_argument("--crop", type=int, default=128, help="square crop, a multiple of 32")
ap.add_argument("--lr", type=float, default=2e-3)
ap.add_argument("--warmup", type=int, default=200)
ap.add_argument("--schedule-from", type=int, default=0,
                help="step at which the warm-up and cosine schedule start (a warm restart when resuming)")
ap.add_argument("--train", default="train160_*.npz")
ap.add_argument("--val", default="val224.npz")
ap.add_argument("--nval", type=int, default=100)
ap.add_argument("--val-every", type=int, default=500)
ap.add_argument("--save-minutes", type=float, default=3.0)
ap.add_argument("--state", default=os.path.join(common.CKPT, "train_state.pt"),
                help="full checkpoint (model, optimiser, step, data order), outside the repository; the next "
                "session resumes from it exactly")
ap.add_argument("--model-ckpt", default=os.path.join(common.CKPT, "depth_model.pt"))
ap.add_argument("--init", default="", help="start from these model weights with step 0 (a fine-tune); "
                "ignored once --state or --model-ckpt exists")
ap.add_argument("--threads", type=int, default=2)
ap.add_argument("--rank-weight", type=float, default=1.0, help="weight of the person ranking loss (0: off)")
ap.add_argument("--rank-bs", type=int, default=4, help="people photographs per step for the ranking loss")
ap.add_argument("--ema", type=float, default=0.0,
                help="also keep an exponential moving average of the weights and BatchNorm statistics with this "
                "decay per step (e.g. 0.999; 0: off); validated beside the raw weights and written to --ema-ckpt")
ap.add_argument("--ema-ckpt", default=os.path.join(common.CKPT, "depth_model_ema.pt"))
ap.add_argument("--calibrate-bn", type=int, default=0,
                help="instead of training: recompute every BatchNorm's statistics as the plain average over this "
                "many training-like batches (no weight changes), write the model-only checkpoint to "
                "--model-ckpt and stop; --state is only read")
ap.add_argument("--relative-weight", type=float, default=0.0,
                help="weight of the relative depth error in metres after median scaling, sky excluded: "
                "the held-out score itself (0: off)")
args = ap.parse_args()
assert args.crop % 32 == 0, "the decoder's skips need multiples of 32"
torch.set_num_threads(args.threads)
start = time.time()


def log(record):
    record["t"] = round(time.time() - start, 1)
    history.append(record)
    print(json.dumps(record), flush=True)


def load_data():
    paths = common.shards(args.train)
    if not paths:
        raise SystemExit("no training shards in %s/data: run synth.py (see README.md)" % common.WORK)
    x, y = common.load_shards(paths)
    print("training images: %d from %d shards" % (len(x), len(paths)), flush=True)
    return paths, x, y


paths, X, Y = load_data()
VX, VY = common.load_shards(common.shards(args.val))
VX, VY = VX[:args.nval], VY[:args.nval]
PX, PM, _ = people.cached("train") if args.rank_weight > 0 else (None, None, None)
JX, JM, _ = people.cached("judge") if os.path.isdir(people.JUDGE_DIR) else (None, None, None)

net = DepthNet(norm=True)
with torch.no_grad():
    net.head.conv.bias.fill_(1.5)   # about ln(1 + 3.5 m): a middling start
net = net.to(memory_format=torch.channels_last)
opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
step, history = 0, []
rng = np.random.default_rng(0)
if os.path.exists(args.state):
    state = torch.load(args.state)
    net.load_state_dict(state["model"])
    opt.load_state_dict(state["opt"])
    step, history = state["step"], state["history"]
    rng.bit_generator.state = state["rng"]
    print("resumed from %s at step %d" % (args.state, step), flush=True)
elif os.path.exists(args.model_ckpt):
    saved = torch.load(args.model_ckpt)
    net.load_state_dict(saved["model"])
    step, history = saved["step"], saved.get("history", [])
    print("resumed from the model-only %s at step %d, new optimiser" % (args.model_ckpt, step), flush=True)
elif args.init:
    net.load_state_dict(torch.load(args.init)["model"])
    print("fine-tuning from %s" % args.init, flush=True)


# The averaged copy starts from the current weights when a run first asks for
# it, and resumes with the state when the state carries one.
ema = None
if args.ema > 0:
    ema = DepthNet(norm=True).to(memory_format=torch.channels_last)
    ema.load_state_dict(state["ema"] if os.path.exists(args.state) and "ema" in state else net.state_dict())
    ema.eval()
    for p in ema.parameters():
        p.requires_grad_(False)


@torch.no_grad()
def update_ema():
    for a, b in zip(ema.state_dict().values(), net.state_dict().values()):
        if a.dtype.is_floating_point:
            a.mul_(args.ema).add_(b, alpha=1.0 - args.ema)
        else:
            a.copy_(b)


def write_atomically(obj, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    torch.save(obj, tmp)
    os.replace(tmp, path)


def save():
    full = {"model": net.state_dict(), "opt": opt.state_dict(), "step": step, "history": history,
            "rng": rng.bit_generator.state, "args": vars(args)}
    if ema is not None:
        full["ema"] = ema.state_dict()
        write_atomically({"model": ema.state_dict(), "step": step, "history": history, "args": vars(args)},
                         args.ema_ckpt)
    write_atomically(full, args.state)
    write_atomically({"model": net.state_dict(), "step": step, "history": history, "args": vars(args)},
                     args.model_ckpt)


stopping = {"now": False}
for sig in (signal.SIGTERM, signal.SIGINT):
    signal.signal(sig, lambda *_: stopping.update(now=True))


def learning_rate(s):
    s -= args.schedule_from
    if s < args.warmup:
        return args.lr * (s + 1) / args.warmup
    p = min(1.0, (s - args.warmup) / max(1, args.steps - args.schedule_from - args.warmup))
    return 1e-5 + (args.lr - 1e-5) * 0.5 * (1 + math.cos(math.pi * p))


def log_prediction(raw):
    # log of the deployed relu(raw) above 1 cm; below it a slope-1 straight
    # continuation, so that outputs driven negative still get a bounded push back
    floor = 0.01
    return torch.where(raw > floor, torch.log(raw.clamp(min=floor)), math.log(floor) + (raw - floor))


def loss_fn(raw, target):
    """Scale-invariant log error (lambda 0.85) plus multi-scale gradient matching."""
    err = log_prediction(raw) - torch.log(target)
    mean = err.flatten(1).mean(1)
    silog = ((err * err).flatten(1).mean(1) - 0.85 * mean * mean).mean()
    grad = 0.0
    for s in (1, 2, 4, 8):
        e = F.avg_pool2d(err, s) if s > 1 else err
        grad = grad + (e[..., :, 1:] - e[..., :, :-1]).abs().mean() + (e[..., 1:, :] - e[..., :-1, :]).abs().mean()
    loss = silog + 0.5 * grad
    if args.relative_weight > 0:
        loss = loss + args.relative_weight * relative_error(raw, target)
    return loss, silog.item()


def relative_error(raw, target):
    """Mean |s z' - z| / z over the non-sky pixels of each image, z' the
    predicted metres and s the ratio of the medians (held fixed): the score
    common.scores quotes, so that the last steps aim at it directly."""
    z_pred = common.target_to_depth(raw.clamp(min=0.0))
    z_true = common.target_to_depth(target)
    terms = []
    for p, g in zip(z_pred.flatten(1), z_true.flatten(1)):
        m = g < common.SKY_M
        if m.sum() < 16:
            continue
        p, g = p[m], g[m]
        s = (g.median() / p.median().clamp(min=1e-3)).detach()
        terms.append(((s * p - g).abs() / g).mean())
    return torch.stack(terms).mean() if terms else raw.sum() * 0.0


def batch():
    side, c = X.shape[1], args.crop
    xs, ys = [], []
    for i in rng.integers(0, len(X), args.bs):
        y0, x0 = rng.integers(0, side - c + 1, 2)
        img, dep = X[i, y0:y0 + c, x0:x0 + c], Y[i, y0:y0 + c, x0:x0 + c]
        if rng.random() < 0.5:
            img, dep = img[:, ::-1], dep[:, ::-1]
        xs.append(img)
        ys.append(dep)
    z = torch.from_numpy(np.stack(ys).astype(np.float32)).clamp(common.NEAR_M, common.FAR_M)[:, None]
    return common.to_input(np.stack(xs)), common.depth_to_target(z)


def jitter_colours(img):
    grey = img.mean(1, keepdim=True)
    img = grey + (img - grey) * float(rng.uniform(0.4, 1.4)) * (0.0 if rng.random() < 0.15 else 1.0)
    mean = img.mean()
    img = mean + (img - mean) * float(rng.uniform(0.7, 1.3))
    img = img * torch.from_numpy(rng.uniform(0.85, 1.15, 3).astype(np.float32))[None, :, None, None]
    return (img * float(rng.uniform(0.6, 1.4))).clamp(0.0, 1.0)


def people_batch():
    """Random square crops (60-100 % of the side) of the people photographs,
    squeezed to the training crop, with their masks; random horizontal flips
    and colour changes (gain, contrast, saturation, now and then grey), so
    that a person is told by shape and not by the few photographs' colours."""
    c, side = args.crop, PX.shape[1]
    xs, ms = [], []
    for i in rng.integers(0, len(PX), args.rank_bs):
        s = int(rng.integers(int(0.6 * side), side + 1))
        y0, x0 = rng.integers(0, side - s + 1, 2)
        img = torch.from_numpy(PX[i, y0:y0 + s, x0:x0 + s].astype(np.float32) / 255.0).permute(2, 0, 1)[None]
        m = torch.from_numpy(np.ascontiguousarray(PM[i, y0:y0 + s, x0:x0 + s]))[None, None]
        img = F.interpolate(img, size=(c, c), mode="bilinear", align_corners=False)
        m = F.interpolate(m, size=(c, c), mode="bilinear", align_corners=False)
        if rng.random() < 0.5:
            img, m = img.flip(3), m.flip(3)
        img = jitter_colours(img)
        xs.append(img)
        ms.append(m)
    return torch.cat(xs).contiguous(memory_format=torch.channels_last), torch.cat(ms)


RANK_BANDS = 8      # pairs are drawn within horizontal bands of the crop
RANK_PAIRS = 64     # per band
RANK_MARGIN = 0.1   # in log t


def rank_loss(raw, masks):
    """Hinge ranking: a pixel well inside the person is nearer than one well
    outside it in the same horizontal band (the floor at a person's feet may
    be nearer than the head; the wall beside the head is not)."""
    p = log_prediction(raw)[:, 0]
    inner = (-F.max_pool2d(-masks, 9, 1, 4) > 0.9)[:, 0]
    outer = (F.max_pool2d(masks, 9, 1, 4) < 0.1)[:, 0]
    terms = []
    for k in range(p.shape[0]):
        for band in np.array_split(np.arange(p.shape[1]), RANK_BANDS):
            a = p[k, band][inner[k, band]]
            b = p[k, band][outer[k, band]]
            if a.numel() < 8 or b.numel() < 8:
                continue
            ia = torch.from_numpy(rng.integers(0, a.numel(), RANK_PAIRS))
            ib = torch.from_numpy(rng.integers(0, b.numel(), RANK_PAIRS))
            terms.append(F.relu(a[ia] - b[ib] + RANK_MARGIN).mean())
    return torch.stack(terms).mean() if terms else raw.sum() * 0.0


def training_forward(x):
    """The network on a training batch: the synthetic frames and, with the
    ranking loss on, the people crops in the same pass (they share the
    BatchNorm statistics)."""
    if PX is None:
        return net(x, rectify=False), None
    px, pm = people_batch()
    return net(torch.cat([x, px]).contiguous(memory_format=torch.channels_last), rectify=False), pm


def calibrate_bn(batches):
    """Running BatchNorm statistics are a short moving average (momentum 0.1)
    over the last few small batches, so the saved ones follow whatever those
    batches held. Replace them by the average over many batches drawn as in
    training."""
    norms = [m for m in net.modules() if isinstance(m, torch.nn.BatchNorm2d)]
    for m in norms:
        m.reset_running_stats()
        m.momentum = None   # cumulative average
    net.train()
    with torch.no_grad():
        for i in range(batches):
            training_forward(batch()[0])
            if (i + 1) % 50 == 0:
                print("calibrated on %d batches" % (i + 1), flush=True)
    for m in norms:
        m.momentum = 0.1
    v = common.evaluate(net, VX, VY)
    if JX is not None:
        v["people_judged"] = people.score(net, JX, JM)
    v["step"] = step
    v["calibrated_batches"] = batches
    log(v)
    write_atomically({"model": net.state_dict(), "step": step, "history": history, "args": vars(args)},
                     args.model_ckpt)
    print("wrote %s" % args.model_ckpt, flush=True)


if args.calibrate_bn > 0:
    calibrate_bn(args.calibrate_bn)
    raise SystemExit(0)

net.train()
window = []
last_save = time.time()
while step < args.steps and not stopping["now"] and time.time() - start < args.minutes * 60:
    for group in opt.param_groups:
        group["lr"] = learning_rate(step)
    x, t = batch()
    raw, pm = training_forward(x)
    loss, silog = loss_fn(raw[:len(x)], t)
    rank = rank_loss(raw[len(x):], pm) if pm is not None else torch.zeros(())
    loss = loss + args.rank_weight * rank
    opt.zero_grad(set_to_none=True)
    loss.backward()
    torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
    opt.step()
    if ema is not None:
        update_ema()
    step += 1
    window.append((loss.item(), silog, rank.item()))
    if step % 50 == 0:
        a = np.mean(window, 0)
        window = []
        log({"step": step, "lr": learning_rate(step), "loss": float(a[0]), "silog": float(a[1]),
             "rank": float(a[2])})
    if step % args.val_every == 0:
        v = common.evaluate(net, VX, VY)
        v["step"] = step
        if JX is not None:
            v["people_judged"] = people.score(net, JX, JM)
        if PX is not None:
            v["people_train"] = people.score(net, PX, PM)
        if ema is not None:
            e = common.evaluate(ema, VX, VY)
            v["ema_abs_rel"], v["ema_delta1"] = e["abs_rel"], e["delta1"]
            if JX is not None:
                v["ema_people_judged"] = people.score(ema, JX, JM)
        log(v)
        if common.shards(args.train) != paths:
            paths, X, Y = load_data()
    if time.time() - last_save > args.save_minutes * 60:
        save()
        last_save = time.time()
save()
print("saved step %d to %s and %s%s" % (step, args.state, args.model_ckpt,
                                       " and " + args.ema_ckpt if ema is not None else ""), flush=True)
