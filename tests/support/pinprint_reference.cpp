/*
 * Computes on the CPU, in double precision, the colour one output pixel should have when a picture
 * is drawn as a grid of dots. The cell's sample sets the dot size, the pixel's distance to the
 * cell centre sets ink coverage, and paper, stripes and the mix with the source follow. A caller
 * can take the sampling point from cellCentreUv, whose grid arithmetic must stay equal to that of
 * expectedPixelAt.
 */
#include "support/pinprint_reference.h"

#include <algorithm>
#include <cmath>

namespace pinref {
namespace {

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}
double mixd(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace

// Rows count from the bottom but cells from the top, hence the flip and the flip back. At 1920 x
// 1080 with spacing 0.5, sp is 19.5, so x = 100 lies in cell 5, centred at 107.25. Centres of
// cut-off edge cells can fall outside 0..1: y = 0 gives v of about -0.002.
void cellCentreUv(const Look& k, int x, int y, int W, int H, double& u, double& v) {
    const double scale = std::min(W, H) / 1080.0;
    const double sp = mixd(6, 60, double(k.spacing) * k.spacing) * scale;
    const double tpx = x + 0.5, tpy = H - (y + 0.5);
    u = (std::floor(tpx / sp) + 0.5) * sp / W;
    v = (H - (std::floor(tpy / sp) + 0.5) * sp) / H;
}

// Uses the pixel's own colour as the cell sample, which fits sources that are uniform across a
// cell.
Vec4 expectedPixel(const Look& k, int x, int y, int W, int H, Vec4 src, bool separated, double pm,
                   const double personLuma[3]) {
    return expectedPixelAt(k, x, y, W, H, src, src, separated, pm, personLuma);
}

Vec4 expectedPixelAt(const Look& k, int x, int y, int W, int H, Vec4 src, Vec4 cellSrc, bool separated, double pm,
                     const double personLuma[3], double lumaShift) {
    const double pxx = x + 0.5, pxy = y + 0.5;
    const double uvy = pxy / H;
    const double u = std::min(W, H) / 1080.0;
    const double a = src.a;
    const double s = k.spacing;
    const double sp = mixd(6, 60, s * s) * u;
    const double tpx = pxx, tpy = H - pxy;
    const double ccx = (std::floor(tpx / sp) + 0.5) * sp, ccy = (std::floor(tpy / sp) + 0.5) * sp;
    const double ca = cellSrc.a;
    const double r = ca > 0.0001 ? cellSrc.r / ca : 0, g = ca > 0.0001 ? cellSrc.g / ca : 0,
                 b = ca > 0.0001 ? cellSrc.b / ca : 0;
    const double l = 0.2126 * r + 0.7152 * g + 0.0722 * b + lumaShift;
    // personLuma is read only when separated, and its middle entry not at all. The 0.08 floor
    // below prevents division by zero. Unseparated, l = 0.275 gives d = 0.75, which contrast 0.5
    // raises to 0.8625.
    const double lo = separated ? personLuma[0] : 0.05, hi = separated ? personLuma[2] : 0.95;
    double d = 1 - std::clamp((l - lo) / std::max(hi - lo, 0.08), 0.0, 1.0);
    if (k.brightBig) d = 1 - d;
    d = std::clamp((d - 0.5) * mixd(0.7, 2.2, k.contrast) + 0.5, 0.0, 1.0);
    const double inside = (separated ? pm : 1.0) >= 0.5 ? 1 : 0;
    const double amt = mixd(k.backgroundDots, 1, inside);
    double rad = mixd(0.12, 0.5 * mixd(0.6, 1.15, k.dotMax), d) * sp * amt;
    // Without this cutoff the soft edge would still leave about half ink at the centre of a dot of
    // nearly zero radius.
    if (inside < 0.5 && k.backgroundDots < 0.01) rad = 0;
    const double qx = tpx - ccx, qy = tpy - ccy;
    double dist = std::hypot(qx, qy);
    if (k.shape == 1) dist = std::max(std::fabs(qx), std::fabs(qy));
    if (k.shape == 2) dist = (std::fabs(qx) + std::fabs(qy)) * 0.75;
    const double dotv = rad <= 0 ? 0 : 1 - smoothstep(rad - 0.8, rad + 0.8, dist);
    const double inks[5][3] = {{0.090, 0.027, 0.086}, {0.85, 0.05, 0.08}, {0.08, 0.20, 0.85},
                               {0.95, 0.95, 0.95}, {1.0, 0.62, 0.10}};
    const double* ink = inks[k.ink];
    double paper[3] = {0.015, 0.015, 0.015};
    if (k.paper != 1) {
        const double shade = 0.035 * smoothstep(0.2, 1.0, std::fabs(uvy - 0.5) * 2);
        paper[0] = 0.905 - shade;
        paper[1] = 0.900 - shade;
        paper[2] = 0.895 - shade;
    }
    // Up to 1280 rows the period stays at 2 columns; 2160 rows give 3.375.
    const double period = std::max(2.0, H / 640.0);
    // Stripes are evaluated at the column index so that a 2-pixel period shows.
    const double scan = 1 - k.scanlines * 0.22 * (0.5 + 0.5 * std::cos(6.2831853 * x / period));
    Vec4 o{};
    // Tested before the transparent paper, so this shape keeps the source alpha on every paper. It
    // ignores rad: d and amt scale the glow, while the faint base disc remains even when both are
    // 0.
    if (k.shape == 3) {
        const double glow = std::exp(-dist * dist / (sp * sp * 0.08)) * d * amt;
        const double base = (1 - smoothstep(0.30 * sp, 0.34 * sp, dist)) * 0.08;
        const double pf = k.paper == 1 ? 1 : 0.2;
        double c[3];
        for (int i = 0; i < 3; ++i) c[i] = std::clamp(paper[i] * pf + ink[i] * (1.2 * glow + base), 0.0, 1.0) * scan * a;
        o = {c[0], c[1], c[2], a};
    } else if (k.paper == 2) {
        o = {ink[0] * dotv * a, ink[1] * dotv * a, ink[2] * dotv * a, dotv * a};
    } else {
        double c[3];
        for (int i = 0; i < 3; ++i) c[i] = mixd(paper[i], ink[i], dotv) * scan * a;
        o = {c[0], c[1], c[2], a};
    }
    // Blends with the pixel's own source, not the cell sample, so a mix of 0 returns src.
    const double m = std::clamp(static_cast<double>(k.mix), 0.0, 1.0);
    auto blend = [&](double sv, double ov) { return mixd(sv, std::clamp(ov, 0.0, 1.0), m); };
    return {blend(src.r, o.r), blend(src.g, o.g), blend(src.b, o.b), blend(src.a, o.a)};
}

}  // namespace pinref
