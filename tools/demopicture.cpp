/*
 * Paints a small scene from a gallery name and a number and encodes it as JPEG. A SHA-1 of the two
 * seeds a single random generator, which is handed by reference through every painting step, so
 * the order and number of draws decide the picture: one draw more or less in a helper changes
 * whatever is painted after it. The palette picks the colours and the scene; then sky and sun,
 * scene and number card are painted over one another in that order. The helpers share one painter
 * and expect it without a pen, so a helper that sets a pen has to clear it again.
 */
#include "tools/demopicture.h"

#include <array>
#include <cmath>

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>

#include "tools/pictureserver.h"

namespace {

enum class Scene { Mountains, City, Sea, Ginkgo, SnowTrain, Cat, Lane };

// The three ground colours have no fixed use beyond distance in the mountains. The lane paints its
// walls with far, its paving with middle and its eaves with near, while the city and the sea leave
// far unused.
struct Palette {
    QColor skyTop, skyBottom, sun, far, middle, near;
    Scene scene;
};

// The demo catalogue's galleries by number: misty mountains, a city at night, a sunset at sea,
// ginkgo trees in autumn, a train in snow country, a cat, an old town's lane; anything else gets
// the misty mountains' colours turned by its name.
Palette paletteOf(const QByteArray &gallery, quint32 hash) {
    // The position in this table is the gallery's number less one, so gallery "3" takes known[2],
    // the sea. Reordering the rows changes which scene a numbered gallery shows.
    static const std::array<Palette, 7> known{{
        {QColor(0xb8c6d4), QColor(0xeef2f3), QColor(0xfff7e0), QColor(0x9fb3c8), QColor(0x6f8aa5),
         QColor(0x4a627a), Scene::Mountains},
        {QColor(0x0b1a3a), QColor(0x34457a), QColor(0xf4f1c9), QColor(0x27335a), QColor(0x1b2440),
         QColor(0x0e1326), Scene::City},
        {QColor(0xff7e5f), QColor(0xfeb47b), QColor(0xfff0b3), QColor(0x7a4e76), QColor(0x2b5876),
         QColor(0x1d3c58), Scene::Sea},
        {QColor(0x8fc3e8), QColor(0xfbe6a2), QColor(0xfffbe0), QColor(0xd9a441), QColor(0xb9791c),
         QColor(0x7a4a12), Scene::Ginkgo},
        {QColor(0xa9bcd0), QColor(0xf4f7fb), QColor(0xffffff), QColor(0xc9d5e3), QColor(0x9aaac0),
         QColor(0x65788f), Scene::SnowTrain},
        {QColor(0xfbc2eb), QColor(0xa6c1ee), QColor(0xfff6d5), QColor(0xe8a87c), QColor(0x8d5b3e),
         QColor(0x3b2a20), Scene::Cat},
        {QColor(0x9ecbea), QColor(0xd8ecf7), QColor(0xfff1c1), QColor(0xece7dc), QColor(0x8c8478),
         QColor(0x3b3b40), Scene::Lane},
    }};
    bool ok = false;
    // A name that is no number leaves ok false, and a number outside 1 to 7, such as "0" or "8",
    // fails the range test; both go on to the turned colours below.
    const int n = gallery.toInt(&ok);
    if (ok && n >= 1 && n <= int(known.size()))
        return known[size_t(n - 1)];
    Palette p = known[0];
    const int turn = int(hash % 360);
    // The sun keeps its colour, and the scene stays Mountains. The modulo wraps the hue round the
    // colour circle, so 210 turned by 200 becomes 50. Saturation is raised by 60 because the misty
    // colours are pale and a turn of their hue would hardly show; it is capped at 255, the highest
    // value fromHsv accepts.
    for (QColor *c : {&p.skyTop, &p.skyBottom, &p.far, &p.middle, &p.near})
        *c = QColor::fromHsv((c->hsvHue() + turn) % 360, std::min(255, c->hsvSaturation() + 60), c->value());
    return p;
}

// A ridge across the picture: a line of random heights around `base`, softened by halving.
QPainterPath ridge(QRandomGenerator &random, int width, int height, double base, double roughness) {
    // One more than a power of two, so that the step halves exactly from 16 down to 1 and each
    // point between the ends is set once.
    const int points = 33;
    std::array<double, points> y{};
    y[0] = base + (random.generateDouble() - 0.5) * roughness;
    y[points - 1] = base + (random.generateDouble() - 0.5) * roughness;
    // Each pass sets the points midway between those already known: first 16, then 8 and 24, then
    // 4, 12, 20 and 28. Both neighbours must be set before a midpoint is read, which is why the
    // two ends come first and the step shrinks. The shift shrinks too: a roughness of 100 moves
    // point 16 by up to 50, and points 8 and 24 by up to 27.5.
    for (int step = (points - 1) / 2; step >= 1; step /= 2, roughness *= 0.55)
        for (int i = step; i < points - 1; i += 2 * step)
            y[size_t(i)] =
                (y[size_t(i - step)] + y[size_t(i + step)]) / 2 + (random.generateDouble() - 0.5) * roughness;
    // The outline starts and ends at the bottom corners, so filling it covers everything below the
    // ridge as well.
    QPainterPath path(QPointF(0, height));
    for (int i = 0; i < points; ++i)
        path.lineTo(QPointF(double(width) * i / (points - 1), y[size_t(i)]));
    path.lineTo(width, height);
    path.closeSubpath();
    return path;
}

// The ridges go from far to near, each covering the lower part of the one before. Their base
// heights are 0.45, 0.60 and 0.75 of the picture's height, and their roughness falls from 0.35 to
// 0.27 to 0.19, so the nearest is the lowest and the flattest.
void drawMountains(QPainter &p, QRandomGenerator &random, const Palette &c, int w, int h, bool snow) {
    const std::array<QColor, 3> layers{c.far, c.middle, c.near};
    for (int k = 0; k < 3; ++k)
        p.fillPath(ridge(random, w, h, h * (0.45 + 0.15 * k), h * (0.35 - 0.08 * k)), layers[size_t(k)]);
    if (snow) {
        p.setBrush(QColor(255, 255, 255, 210));
        for (int i = 0; i < 260; ++i) {
            const double r = 1.5 + random.generateDouble() * 3.5;
            p.drawEllipse(QPointF(random.bounded(w), random.bounded(h)), r, r);
        }
    }
}

// Two rows of buildings are painted, the back one first. Back buildings take 0.20 to 0.55 of the
// height and front ones 0.45 to 0.80, so with a height of 800 the front row stands between 360 and
// 640 tall.
void drawCity(QPainter &p, QRandomGenerator &random, const Palette &c, int w, int h) {
    for (int row = 0; row < 2; ++row) {
        const QColor body = row == 0 ? c.middle : c.near;
        // Starting left of the picture lets its edge cut the first building. Each round moves x by
        // at least 40, so the loop ends.
        for (int x = -20; x < w;) {
            const int bw = 40 + random.bounded(90);
            const int bh = int(h * (0.2 + 0.25 * row + random.generateDouble() * 0.35));
            const QRect building(x, h - bh, bw, bh);
            p.fillRect(building, body);
            // Only the front row has windows, about one in three of them lit. The margins keep a
            // window of 9 by 12 inside its building.
            if (row == 1)
                for (int wy = building.top() + 12; wy < h - 14; wy += 22)
                    for (int wx = building.left() + 8; wx < building.right() - 12; wx += 18)
                        if (random.bounded(3) == 0)
                            p.fillRect(wx, wy, 9, 12, QColor(255, 214, 120, 220));
            x += bw + random.bounded(12);
        }
    }
}

// The sun stands above the horizon: its centre is at most 0.48 of the height down and its radius
// at most 0.11 of the shorter side, so its lower edge stays above 0.62. The water covers the part
// of the glow that reaches further down.
void drawSea(QPainter &p, QRandomGenerator &random, const Palette &c, int w, int h, QPointF sun,
             double radius) {
    const double horizon = h * 0.62;
    QLinearGradient water(0, horizon, 0, h);
    water.setColorAt(0, c.middle);
    water.setColorAt(1, c.near);
    p.fillRect(QRectF(0, horizon, w, h - horizon), water);
    QColor glint = c.sun;
    glint.setAlpha(170);
    // The sun's reflection is a column of strips centred below it. Towards the viewer they lie
    // further apart and grow wider and thicker. With a height of 800 the horizon is at 496, the
    // first strip at 502 and the next about 9.4 below it.
    for (double y = horizon + 6; y < h; y += 9 + (y - horizon) / 14) {
        const double spread =
            radius * (0.6 + (y - horizon) / h * 2.2) * (0.7 + random.generateDouble() * 0.6);
        p.fillRect(QRectF(sun.x() - spread / 2, y, spread, 2 + (y - horizon) / 60), glint);
    }
}

void drawCat(QPainter &p, QRandomGenerator &random, const Palette &c, int w, int h) {
    p.fillPath(ridge(random, w, h, h * 0.8, h * 0.05), c.far);
    static const std::array<QColor, 4> furs{QColor(0xf0a04b), QColor(0x7d7d7d), QColor(0x2b2b2b),
                                            QColor(0xf2e8dc)};
    const QColor fur = furs[size_t(random.bounded(int(furs.size())))];
    // The face is laid out in multiples of r around centre, so it keeps its proportions in every
    // picture size.
    const double r = std::min(w, h) * 0.26;
    const QPointF centre(w * (0.4 + random.generateDouble() * 0.2), h * 0.56);
    p.setBrush(fur);
    // The ears come before the head, whose ellipse then covers their inner corners.
    for (int side : {-1, 1}) {
        QPolygonF ear;
        ear << centre + QPointF(side * r * 0.95, -r * 0.35) << centre + QPointF(side * r * 0.75, -r * 1.3)
            << centre + QPointF(side * r * 0.2, -r * 0.85);
        p.drawPolygon(ear);
    }
    p.drawEllipse(centre, r * 1.05, r * 0.9);
    // Whiskers and pupils must stand out from the fur. Only 0x2b2b2b, with a lightness of 43,
    // falls below 100 and gets the light ink; the grey 0x7d7d7d, at 125, still gets the dark one.
    const QColor ink = fur.lightness() < 100 ? QColor(0xf5f0e6) : QColor(0x2a211c);
    p.setBrush(QColor(0x9bd36a));
    for (int side : {-1, 1})
        p.drawEllipse(centre + QPointF(side * r * 0.4, -r * 0.1), r * 0.16, r * 0.2);
    p.setBrush(ink);
    for (int side : {-1, 1})
        p.drawEllipse(centre + QPointF(side * r * 0.4, -r * 0.1), r * 0.05, r * 0.17);
    p.setBrush(QColor(0xe88a9a));
    p.drawEllipse(centre + QPointF(0, r * 0.18), r * 0.09, r * 0.06);
    // The whiskers are the only lines here, so a pen is set just for them. Each side has three
    // that fan out: they start 0.06 r apart and end 0.14 r apart.
    p.setPen(QPen(ink, std::max(2.0, r * 0.02), Qt::SolidLine, Qt::RoundCap));
    for (int side : {-1, 1})
        for (int k = -1; k <= 1; ++k)
            p.drawLine(centre + QPointF(side * r * 0.25, r * (0.25 + 0.06 * k)),
                       centre + QPointF(side * r * 0.95, r * (0.18 + 0.14 * k)));
    // The number card is painted next with the same painter and would get outlines if the pen
    // stayed.
    p.setPen(Qt::NoPen);
}

// Ginkgo trees in autumn: golden crowns on dark trunks over a ground of fallen leaves, and leaves
// still falling.
void drawGinkgo(QPainter &p, QRandomGenerator &random, const Palette &c, int w, int h) {
    const double ground = h * 0.72;
    p.fillRect(QRectF(0, ground, w, h - ground), c.far);
    static const std::array<QColor, 4> golds{QColor(0xf2c230), QColor(0xe8a91c), QColor(0xf7d55a),
                                             QColor(0xd99a16)};
    const int trees = 3 + random.bounded(3);
    for (int t = 0; t < trees; ++t) {
        // Each tree has an equal slot of the width and strays at most a quarter of a slot from its
        // middle, so trunks never change places. With four trees on a width of 1200, the first
        // stands between 75 and 225.
        const double x = w * (t + 0.5 + (random.generateDouble() - 0.5) * 0.5) / trees;
        const double height = h * (0.45 + random.generateDouble() * 0.2);
        const double trunk = std::max(6.0, w * 0.018);
        p.setBrush(c.near);
        // The trunk reaches a little below the ground line, and its top ends inside the crown,
        // which is painted after it.
        p.drawRect(QRectF(x - trunk / 2, ground - height * 0.55, trunk, height * 0.55 + h * 0.02));
        const double crown = height * 0.32;
        const QPointF middle(x, ground - height * 0.62);
        for (int leaf = 0; leaf < 70; ++leaf) {
            // The square root spreads the leaves evenly over the crown; a plain random radius
            // would crowd them at the centre. A quarter of the draws give a reach under 0.5, and
            // that inner part is a quarter of the area.
            const double angle = random.generateDouble() * 2 * M_PI,
                         reach = std::sqrt(random.generateDouble());
            const QPointF at =
                middle + QPointF(std::cos(angle) * crown * reach, std::sin(angle) * crown * 1.2 * reach);
            p.setBrush(golds[size_t(random.bounded(int(golds.size())))]);
            p.drawEllipse(at, crown * 0.22, crown * 0.18);
        }
    }
    for (int leaf = 0; leaf < 160; ++leaf) {
        // The first 110 leaves lie on the ground, the other 50 hang in the air above it.
        const bool fallen = leaf < 110;
        const QPointF at(random.bounded(w), fallen ? ground + random.generateDouble() * (h - ground)
                                                   : random.generateDouble() * ground);
        p.setBrush(golds[size_t(random.bounded(int(golds.size())))]);
        p.drawEllipse(at, w * 0.006, w * 0.004);
    }
}

// A train crossing snow country: snowy mountains, white fields, and carriages with lit windows and
// snow on their roofs on a line across the picture.
void drawSnowTrain(QPainter &p, QRandomGenerator &random, const Palette &c, int w, int h) {
    // The mountains bring their own snowflakes, but the field and the train cover many of them, so
    // more flakes are scattered over everything at the end.
    drawMountains(p, random, c, w, h, true);
    const double rail = h * (0.78 + random.generateDouble() * 0.06);
    p.fillRect(QRectF(0, rail - h * 0.02, w, h - rail + h * 0.02), QColor(0xf4f7fb));
    p.fillRect(QRectF(0, rail, w, std::max(2.0, h * 0.006)), QColor(0x4a4f57));
    const double carHeight = h * 0.09, carWidth = w * 0.2, gap = w * 0.012;
    // The first carriage begins between 0.2 of the width outside the left edge and 0.1 inside it.
    double x = w * (random.generateDouble() * 0.3) - carWidth;
    for (int car = 0; car < 5 && x < w; ++car, x += carWidth + gap) {
        const QRectF body(x, rail - carHeight - h * 0.012, carWidth, carHeight);
        p.setBrush(car == 0 ? QColor(0x2f4f3f) : QColor(0xa8322d));
        p.drawRoundedRect(body, carHeight * 0.15, carHeight * 0.15);
        p.setBrush(QColor(255, 255, 255, 235));
        // The snow starts above the roof and overlaps the body by 0.06 of its height, so no gap
        // shows at the rounded corners.
        p.drawRoundedRect(QRectF(body.left(), body.top() - carHeight * 0.12, body.width(), carHeight * 0.18),
                          carHeight * 0.08, carHeight * 0.08);
        p.setBrush(QColor(0xffe3a0));
        // A window begun just before the limit of 0.88 of the carriage's width ends at 0.97, still
        // inside the body.
        for (double wx = body.left() + carWidth * 0.08; wx < body.right() - carWidth * 0.12;
             wx += carWidth * 0.16)
            p.drawRect(QRectF(wx, body.top() + carHeight * 0.22, carWidth * 0.09, carHeight * 0.3));
        p.setBrush(QColor(0x22252a));
        for (double wheel : {0.18, 0.82})
            p.drawEllipse(QPointF(body.left() + carWidth * wheel, rail - h * 0.006), h * 0.012, h * 0.012);
    }
    p.setBrush(QColor(255, 255, 255, 210));
    for (int i = 0; i < 180; ++i) {
        const double r = 1.5 + random.generateDouble() * 3;
        p.drawEllipse(QPointF(random.bounded(w), random.bounded(h)), r, r);
    }
}

// An old town's lane seen along its length: whitewashed walls under dark tiled eaves on either side,
// wooden doors, red lanterns, and a stone-paved path to a wall at the far end.
void drawLane(QPainter &p, QRandomGenerator &random, const Palette &c, int w, int h) {
    const QPointF far(w * (0.42 + random.generateDouble() * 0.16), h * 0.5);
    const double farHalf = w * 0.07, farTop = far.y() - h * 0.16, farBottom = far.y() + h * 0.04;
    // A wall's edge at depth t, from the picture's edge (0) to the far end (1).
    auto edgeX = [&](int side, double t) {
        // Depth works by plain interpolation: on a width of 1000 with the far end centred at 500,
        // the left wall's edge runs from 0 to 430 and is at 215 for t = 0.5. The helpers top and
        // bottom do the same for the heights, so anything placed at one t fits the perspective.
        const double outer = side < 0 ? 0.0 : double(w);
        return outer + (far.x() + side * farHalf - outer) * t;
    };
    auto top = [&](double t) { return h * 0.08 + (farTop - h * 0.08) * t; };
    auto bottom = [&](double t) { return h + (farBottom - h) * t; };

    QPolygonF path;
    path << QPointF(0, h) << QPointF(w, h) << QPointF(edgeX(1, 1), farBottom)
         << QPointF(edgeX(-1, 1), farBottom);
    p.setBrush(c.middle);
    p.drawPolygon(path);
    p.setPen(QPen(c.middle.darker(125), std::max(1.0, h * 0.003)));
    for (int k = 1; k < 14; ++k) {
        // The power makes the joints between the stones crowd towards the far end: t is about 0.11
        // for the first line and 0.985 for the last. k stops before 14, where the line would fall
        // on the foot of the far wall.
        const double t = 1 - std::pow(1 - k / 14.0, 1.6);
        p.drawLine(QPointF(edgeX(-1, t), bottom(t)), QPointF(edgeX(1, t), bottom(t)));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(c.far.darker(112));
    p.drawRect(QRectF(edgeX(-1, 1), farTop, 2 * farHalf, farBottom - farTop));
    p.setBrush(c.near);
    p.drawRect(QRectF(far.x() - farHalf * 0.3, farBottom - (farBottom - farTop) * 0.6, farHalf * 0.6,
                      (farBottom - farTop) * 0.6));
    for (int side : {-1, 1}) {
        QPolygonF wall;
        wall << QPointF(edgeX(side, 0), top(0)) << QPointF(edgeX(side, 1), top(1))
             << QPointF(edgeX(side, 1), bottom(1)) << QPointF(edgeX(side, 0), bottom(0));
        p.setBrush(c.far);
        p.drawPolygon(wall);
        QPolygonF eaves;
        eaves << QPointF(edgeX(side, 0), top(0) - h * 0.07) << QPointF(edgeX(side, 1), top(1) - h * 0.02)
              << QPointF(edgeX(side, 1), top(1)) << QPointF(edgeX(side, 0), top(0) + h * 0.02);
        p.setBrush(c.near);
        p.drawPolygon(eaves);
        for (double t = 0.12 + random.generateDouble() * 0.1; t < 0.8;
             t += 0.18 + random.generateDouble() * 0.1) {
            // A door gets narrower with depth: one at t = 0.2 ends at 0.28, one at 0.7 ends at
            // 0.73. Its height is 0.55 of the wall's at each edge, so its top slants with the
            // wall.
            const double t2 = t + 0.1 * (1 - t);
            const double tall = (bottom(t) - top(t)) * 0.55, tall2 = (bottom(t2) - top(t2)) * 0.55;
            QPolygonF door;
            door << QPointF(edgeX(side, t), bottom(t) - tall) << QPointF(edgeX(side, t2), bottom(t2) - tall2)
                 << QPointF(edgeX(side, t2), bottom(t2)) << QPointF(edgeX(side, t), bottom(t));
            p.setBrush(QColor(0x5a3a22));
            p.drawPolygon(door);
            const double size = (bottom(t) - top(t)) * 0.05;
            // Subtracting side moves the lantern away from its wall and over the path, on the left
            // as on the right.
            const QPointF lantern(edgeX(side, t) - side * size * 2.2, top(t) + (bottom(t) - top(t)) * 0.16);
            p.setBrush(QColor(0xd8342c));
            p.drawEllipse(lantern, size, size * 1.25);
            p.setBrush(QColor(0xf2c14e));
            p.drawRect(QRectF(lantern.x() - size * 0.4, lantern.y() + size * 1.2, size * 0.8, size * 0.35));
        }
    }
}

// Seven segments a..g, clockwise from the top, then the middle one.
constexpr std::array<quint8, 10> kSegments{0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

// Draws `text` (digits and '-') left to right from `origin`, each digit `height` tall; answers
// the width it took.
double drawDigits(QPainter &p, const QByteArray &text, QPointF origin, double height, bool draw = true) {
    const double w = height * 0.55, t = height * 0.13, gap = height * 0.2;
    double x = origin.x();
    for (char ch : text) {
        quint8 segments = 0;
        if (ch >= '0' && ch <= '9')
            segments = kSegments[size_t(ch - '0')];
        else if (ch == '-')
            segments = 0x40;
        else
            continue;
        // A 1 takes only the width of its bars, as on a clock.
        const double width = ch == '1' ? t : w;
        // The bars of a 1 are b and c, at the right of a full cell. Moving x back puts them at the
        // left, where the digit should begin, and makes the step to the next one shorter. With a
        // height of 100 the cell is 55 wide and a bar 13: x goes back 42, then on by 75, a net 33,
        // which is the bar and the gap of 20.
        x -= w - width;
        const double y = origin.y(), half = height / 2;
        // The order must match the bits of kSegments: bit s lights bars[s], so 0x07 lights a, b
        // and c for a 7, and 0x40 lights only g for the dash.
        const std::array<QRectF, 7> bars{
            QRectF(x + t / 2, y, w - t, t),                // a
            QRectF(x + w - t, y + t / 2, t, half - t / 2), // b
            QRectF(x + w - t, y + half, t, half - t / 2),  // c
            QRectF(x + t / 2, y + height - t, w - t, t),   // d
            QRectF(x, y + half, t, half - t / 2),          // e
            QRectF(x, y + t / 2, t, half - t / 2),         // f
            QRectF(x + t / 2, y + half - t / 2, w - t, t), // g
        };
        if (draw)
            for (int s = 0; s < 7; ++s)
                if (segments & (1 << s))
                    p.drawRoundedRect(bars[size_t(s)], t / 2, t / 2);
        x += w + gap;
    }
    // The gap after the last character is taken off again, so the text needs at least one
    // character that can be drawn.
    return x - origin.x() - gap;
}

// Must run first: it fills the whole image, whose pixels are uninitialised until then, and it
// chooses the sun's place and radius that the sea scene needs for its reflection.
void drawSkyAndSun(QPainter &p, QRandomGenerator &random, const Palette &colours, int w, int h, QPointF &sun,
                   double &radius) {
    QLinearGradient sky(0, 0, 0, h);
    sky.setColorAt(0, colours.skyTop);
    sky.setColorAt(1, colours.skyBottom);
    p.fillRect(QRect(0, 0, w, h), sky);

    radius = std::min(w, h) * (0.06 + random.generateDouble() * 0.05);
    sun = QPointF(w * (0.15 + random.generateDouble() * 0.7), h * (0.18 + random.generateDouble() * 0.3));
    QRadialGradient glow(sun, radius * 3);
    QColor halo = colours.sun;
    halo.setAlpha(110);
    glow.setColorAt(0, halo);
    // The rim keeps the sun's colour and loses only its opacity, so the glow fades into the sky
    // without a visible edge.
    halo.setAlpha(0);
    glow.setColorAt(1, halo);
    p.setBrush(glow);
    p.drawEllipse(sun, radius * 3, radius * 3);
    p.setBrush(colours.sun);
    p.drawEllipse(sun, radius, radius);
}

void drawScene(QPainter &p, QRandomGenerator &random, const Palette &colours, int w, int h, QPointF sun,
               double radius) {
    // Only the sea uses sun and radius. A scene without a case here would show just the sky, the
    // sun and the card.
    switch (colours.scene) {
    case Scene::Mountains:
        drawMountains(p, random, colours, w, h, false);
        break;
    case Scene::Ginkgo:
        drawGinkgo(p, random, colours, w, h);
        break;
    case Scene::SnowTrain:
        drawSnowTrain(p, random, colours, w, h);
        break;
    case Scene::Lane:
        drawLane(p, random, colours, w, h);
        break;
    case Scene::City:
        drawCity(p, random, colours, w, h);
        break;
    case Scene::Sea:
        drawSea(p, random, colours, w, h, sun, radius);
        break;
    case Scene::Cat:
        drawCat(p, random, colours, w, h);
        break;
    }
}

// The numbers on a card in a corner: the gallery's small, the picture's large.
void drawNumberCard(QPainter &p, const QByteArray &gallery, int number, int w, int h) {
    bool galleryIsNumber = false;
    gallery.toInt(&galleryIsNumber);
    // Only digits and dashes can be drawn, so a gallery that is no number is left out: gallery "3"
    // with picture 12 gives "3-12", gallery "cats" gives "12".
    const QByteArray label = (galleryIsNumber ? gallery + '-' : QByteArray()) + QByteArray::number(number);
    const double digit = std::min(w, h) * 0.11;
    // Measured without drawing, because the card has to be sized and painted before the digits
    // that lie on it.
    const double textWidth = drawDigits(p, label, {}, digit, false);
    // The card keeps 0.04 of the width from the left and bottom edges. At 1280 by 800 a digit is
    // 88 tall and the card 140.8, from 608 down to 748.8, which leaves 51.2 below it.
    const QRectF card(w * 0.04, h - digit - w * 0.04 - digit * 0.6, textWidth + digit * 0.6, digit * 1.6);
    p.setBrush(QColor(0, 0, 0, 120));
    p.drawRoundedRect(card, digit * 0.2, digit * 0.2);
    p.setBrush(QColor(255, 255, 255, 235));
    drawDigits(p, label, card.topLeft() + QPointF(digit * 0.3, digit * 0.3), digit);
}

} // namespace

QByteArray demoPictureJpeg(const QByteArray &gallery, int number) {
    const QByteArray path = gallery + '/' + QByteArray::number(number);
    const QByteArray digest = QCryptographicHash::hash(path, QCryptographicHash::Sha1);
    quint32 seed = 0;
    // The first four bytes of the digest are the seed, so neighbouring numbers in one gallery
    // still get unrelated pictures.
    std::memcpy(&seed, digest.constData(), sizeof seed);
    QRandomGenerator random(seed);
    const Palette colours = paletteOf(gallery, seed);

    static const std::array<QSize, 6> sizes{QSize(1280, 800), QSize(1024, 768), QSize(800, 1000),
                                            QSize(1200, 900), QSize(960, 960),  QSize(1280, 720)};
    const QSize size = sizes[size_t(random.bounded(int(sizes.size())))];
    QImage image(size, QImage::Format_RGB32);
    {
        // The block ends the painter before the image is encoded.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        QPointF sun;
        double radius = 0;
        drawSkyAndSun(p, random, colours, size.width(), size.height(), sun, radius);
        drawScene(p, random, colours, size.width(), size.height(), sun, radius);
        drawNumberCard(p, gallery, number, size.width(), size.height());
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(85);
    // When the image cannot be encoded, the answer is filler that begins and ends with JPEG
    // markers. It too depends only on the path and the number.
    if (!writer.write(image))
        return testPictureBytes(20000 + number, path);
    return jpeg;
}
