// server/icon.cpp: the SVG favicon text, and a small rasteriser that draws the same artwork at
// 180 px.
#include "server/icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

#include "base/png.hpp"

namespace qv::server {

// Every number here matches a constant in the anonymous namespace below; change them together.
constexpr std::string_view FAVICON_SVG =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64" )svg"
    R"svg(role="img" aria-label="Quorvel"><title>Quorvel</title>)svg"
    R"svg(<rect width="64" height="64" rx="14" fill="#0d1217"/>)svg"
    R"svg(<g fill="#0d1217" stroke="#f5b301" stroke-width="3">)svg"
    R"svg(<rect x="21" y="15" width="22" height="30" rx="4" stroke-opacity=".55" )svg"
    R"svg(transform="rotate(-16 32 53)"/>)svg"
    R"svg(<rect x="21" y="15" width="22" height="30" rx="4" stroke-opacity=".55" )svg"
    R"svg(transform="rotate(16 32 53)"/>)svg"
    R"svg(<rect x="21" y="15" width="22" height="30" rx="4"/></g>)svg"
    R"svg(<g fill="#eef2f7"><circle cx="32" cy="25.5" r="4.5"/>)svg"
    R"svg(<path d="M25 39a7 7 0 0 1 14 0z"/></g></svg>)svg";

namespace {

constexpr int PNG_SIZE_PX = 180;
constexpr double ART_SIZE = 64.0;                 // the SVG's viewBox, in art units
constexpr double PIXEL = ART_SIZE / PNG_SIZE_PX;  // one output pixel, in art units
constexpr double CORNER_R = 14.0;                 // the rounded square
constexpr double CARD_X = 21.0, CARD_Y = 15.0;    // top-left of an unrotated card
constexpr double CARD_W = 22.0, CARD_H = 30.0, CARD_R = 4.0;
constexpr double STROKE_W = 3.0;
constexpr double PIVOT_X = 32.0, PIVOT_Y = 53.0;  // the cards fan about this point
constexpr double FAN_DEG = 16.0;
constexpr double BACK_OPACITY = 0.55;  // the back cards' strokes
constexpr double HEAD_X = 32.0, HEAD_Y = 25.5, HEAD_R = 4.5;
constexpr double SHOULDERS_X = 32.0, SHOULDERS_Y = 39.0, SHOULDERS_R = 7.0;  // a half disc

// A colour with premultiplied alpha, each part in [0, 1].
struct Paint {
    double r = 0, g = 0, b = 0, a = 0;
};

constexpr Paint _rgb(std::uint32_t hex) {
    return {((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0, (hex & 0xff) / 255.0, 1.0};
}

constexpr Paint DARK = _rgb(0x0d1217);
constexpr Paint AMBER = _rgb(0xf5b301);
constexpr Paint LIGHT = _rgb(0xeef2f7);

// A card turned about the pivot (a positive angle turns clockwise on screen, as in SVG).
struct Card {
    double cos_a, sin_a;
    double stroke_opacity;
};

double _length(double x, double y) { return std::sqrt(x * x + y * y); }

// Signed distance from (x, y) to a rounded rectangle centred on (cx, cy) with half sizes
// (hw, hh) and corner radius r: negative inside.
double _rounded_box(double x, double y, double cx, double cy, double hw, double hh, double r) {
    const double qx = std::abs(x - cx) - (hw - r);
    const double qy = std::abs(y - cy) - (hh - r);
    const double outside = _length(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - r;
}

// Returns how much of a pixel a shape covers, from the signed distance at its centre.
double _coverage(double distance) { return std::clamp(0.5 - distance / PIXEL, 0.0, 1.0); }

// Lays `paint` over `dst` where `amount` (coverage times opacity) of the pixel is painted.
void _over(Paint& dst, const Paint& paint, double amount) {
    if (amount <= 0.0) return;
    const double keep = 1.0 - paint.a * amount;
    dst.r = paint.r * amount + dst.r * keep;
    dst.g = paint.g * amount + dst.g * keep;
    dst.b = paint.b * amount + dst.b * keep;
    dst.a = paint.a * amount + dst.a * keep;
}

// Returns the pixel centred on art point (x, y), drawn back to front as the SVG draws it.
Paint _shade(double x, double y, const Card (&cards)[3]) {
    Paint out;
    const double half = ART_SIZE / 2;
    _over(out, DARK, _coverage(_rounded_box(x, y, half, half, half, half, CORNER_R)));
    for (const Card& card : cards) {
        // Turn the point back into the card's unrotated frame.
        const double dx = x - PIVOT_X, dy = y - PIVOT_Y;
        const double lx = PIVOT_X + dx * card.cos_a + dy * card.sin_a;
        const double ly = PIVOT_Y - dx * card.sin_a + dy * card.cos_a;
        const double d = _rounded_box(lx, ly, CARD_X + CARD_W / 2, CARD_Y + CARD_H / 2, CARD_W / 2,
                                      CARD_H / 2, CARD_R);
        _over(out, DARK, _coverage(d));
        _over(out, AMBER, _coverage(std::abs(d) - STROKE_W / 2) * card.stroke_opacity);
    }
    const double head = _length(x - HEAD_X, y - HEAD_Y) - HEAD_R;
    _over(out, LIGHT, _coverage(head));
    const double shoulders =
        std::max(_length(x - SHOULDERS_X, y - SHOULDERS_Y) - SHOULDERS_R, y - SHOULDERS_Y);
    _over(out, LIGHT, _coverage(shoulders));
    return out;
}

std::uint8_t _byte(double v) { return static_cast<std::uint8_t>(std::lround(v * 255.0)); }

// Returns the image as RGBA pixels with straight alpha, rows top to bottom.
std::string _render_rows() {
    const double rad = FAN_DEG * std::numbers::pi / 180.0;
    const Card cards[3] = {
        {std::cos(-rad), std::sin(-rad), BACK_OPACITY},
        {std::cos(rad), std::sin(rad), BACK_OPACITY},
        {1.0, 0.0, 1.0},
    };
    std::string rows;
    rows.reserve(PNG_SIZE_PX * PNG_SIZE_PX * 4);
    for (int py = 0; py < PNG_SIZE_PX; ++py) {
        for (int px = 0; px < PNG_SIZE_PX; ++px) {
            const Paint p = _shade((px + 0.5) * PIXEL, (py + 0.5) * PIXEL, cards);
            const double unmul = p.a > 0.0 ? 1.0 / p.a : 0.0;
            rows.push_back(static_cast<char>(_byte(p.r * unmul)));
            rows.push_back(static_cast<char>(_byte(p.g * unmul)));
            rows.push_back(static_cast<char>(_byte(p.b * unmul)));
            rows.push_back(static_cast<char>(_byte(p.a)));
        }
    }
    return rows;
}

}  // namespace

const std::string& icon_png() {
    static const std::string png =
        encode_png(_render_rows(), PNG_SIZE_PX, PNG_SIZE_PX, PngColour::Rgba);
    return png;
}

}  // namespace qv::server
