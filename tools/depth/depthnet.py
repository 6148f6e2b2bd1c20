"""The embedded depth network (kDepthModel) as a PyTorch module, NCHW.

Layer for layer the same 51 operators as the C++ table: an explicit one-pixel
pad before every stride-2 convolution, symmetric k//2 padding for the stride-1
"Same" ones (odd kernels, so no asymmetric TF-style padding arises), nearest
x2 upsampling as PyTorch mode="nearest". Inputs must be multiples of 32 on both
axes (the decoder's skips need it): 96, 128, 160, 224.

Training uses a BatchNorm after every convolution but the last; `deploy()`
folds them into the convolutions, giving exactly 1,352,225 parameters.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

DEPLOY_PARAMETERS = 1352225

# Encoder: 13 depthwise-separable pairs (in, out, stride).
ENCODER = [(16, 56, 1), (56, 88, 2), (88, 120, 1), (120, 144, 2), (144, 256, 1), (256, 408, 2), (408, 376, 1),
           (376, 272, 1), (272, 288, 1), (288, 296, 1), (296, 328, 1), (328, 480, 2), (480, 512, 1)]
# Decoder: 5 stages (in, out); stages 2..4 add the output of encoder pair 5, 3, 1.
DECODER = [(512, 200), (200, 256), (256, 120), (120, 56), (56, 16)]
SKIP_FROM_PAIR = {1: 4, 2: 2, 3: 0}   # decoder stage index -> encoder pair index (0-based)


class Conv(nn.Module):
    """One convolution-family operator, with an optional training-time BatchNorm."""

    def __init__(self, cin, cout, kernel, stride=1, depthwise=False, pad=0, norm=True):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, kernel, stride, padding=pad, groups=cin if depthwise else 1, bias=True)
        self.norm = nn.BatchNorm2d(cout) if norm else None

    def forward(self, x):
        x = self.conv(x)
        return self.norm(x) if self.norm is not None else x


class DepthNet(nn.Module):
    def __init__(self, norm=True):
        super().__init__()
        self.stem = Conv(3, 16, 3, 2, norm=norm)
        self.encoder = nn.ModuleList()
        for cin, cout, stride in ENCODER:
            self.encoder.append(nn.ModuleList([
                Conv(cin, cin, 3, stride, depthwise=True, pad=1 if stride == 1 else 0, norm=norm),
                Conv(cin, cout, 1, norm=norm)]))
        self.decoder = nn.ModuleList()
        for cin, cout in DECODER:
            self.decoder.append(nn.ModuleList([Conv(cin, cin, 5, depthwise=True, pad=2, norm=norm),
                                               Conv(cin, cout, 1, norm=norm)]))
        self.head = Conv(16, 1, 1, norm=False)

    def forward(self, x, rectify=True):
        """x: N x 3 x H x W in 0..1. The deployed net ends in a Relu; training reads
        the value before it (rectify=False) so that negative outputs still learn."""
        x = F.relu6(self.stem(F.pad(x, (1, 1, 1, 1))))
        kept = []
        for (dw, pw), (_, _, stride) in zip(self.encoder, ENCODER):
            if stride == 2:
                x = F.pad(x, (1, 1, 1, 1))
            x = F.relu6(pw(F.relu6(dw(x))))
            kept.append(x)
        for stage, (dw, pw) in enumerate(self.decoder):
            x = F.interpolate(F.relu(pw(F.relu(dw(x)))), scale_factor=2, mode="nearest")
            if stage in SKIP_FROM_PAIR:
                x = x + kept[SKIP_FROM_PAIR[stage]]
        y = self.head(x)
        return F.relu(y) if rectify else y

    def weighted_ops(self):
        """The Conv modules in the operator table's order."""
        ops = [self.stem]
        for dw, pw in self.encoder:
            ops += [dw, pw]
        for dw, pw in self.decoder:
            ops += [dw, pw]
        return ops + [self.head]


@torch.no_grad()
def deploy(net):
    """A norm-free DepthNet whose eval-mode output equals `net`'s eval-mode output."""
    plain = DepthNet(norm=False)
    for src, dst in zip(net.weighted_ops(), plain.weighted_ops()):
        w, b = src.conv.weight.clone(), src.conv.bias.clone()
        if src.norm is not None:
            n = src.norm
            gain = n.weight / torch.sqrt(n.running_var + n.eps)
            w = w * gain.view(-1, 1, 1, 1)
            b = (b - n.running_mean) * gain + n.bias
        dst.conv.weight.copy_(w)
        dst.conv.bias.copy_(b)
    return plain.eval()


if __name__ == "__main__":
    plain = DepthNet(norm=False)
    count = sum(p.numel() for p in plain.parameters())
    print("deploy parameters:", count, "ok" if count == DEPLOY_PARAMETERS else "MISMATCH")
    print("output shape at 224:", tuple(plain(torch.rand(1, 3, 224, 224)).shape))
