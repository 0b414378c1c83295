// Draws the program's mark (a ring with a tail and a dot on a rounded square) and writes the icon
// files into the given folder: 32x32.png, 128x128.png, 128x128@2x.png (256 px) and icon.ico.
// Run by hand when the mark changes; the files are committed. Usage: make_icons ICONS_DIR
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Color {
  double r, g, b;
};

constexpr Color kGround{0x24 / 255.0, 0x58 / 255.0, 0x4c / 255.0};
constexpr Color kMark{0xf5 / 255.0, 0xf6 / 255.0, 0xf4 / 255.0};
constexpr Color kAccent{0xe8 / 255.0, 0xb0 / 255.0, 0x4a / 255.0};

double rounded_square(double x, double y) {
  const double half = 0.46, radius = 0.2;
  const double qx = std::fabs(x - 0.5) - (half - radius), qy = std::fabs(y - 0.5) - (half - radius);
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::hypot(ox, oy) + std::min(std::max(qx, qy), 0.0) - radius;
}

double ring(double x, double y) {
  const double d = std::hypot(x - 0.47, y - 0.47);
  return std::fabs(d - 0.22) - 0.06;
}

double tail(double x, double y) {
  const double ax = 0.6, ay = 0.6, bx = 0.76, by = 0.76;
  const double px = x - ax, py = y - ay, vx = bx - ax, vy = by - ay;
  const double t = std::clamp((px * vx + py * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(px - t * vx, py - t * vy) - 0.06;
}

double dot(double x, double y) { return std::hypot(x - 0.47, y - 0.47) - 0.07; }

// Colour and coverage of one sample point.
void sample(double x, double y, double& r, double& g, double& b, double& a) {
  r = g = b = a = 0;
  if (rounded_square(x, y) > 0) return;
  Color c = kGround;
  if (ring(x, y) <= 0 || tail(x, y) <= 0) c = kMark;
  if (dot(x, y) <= 0) c = kAccent;
  r = c.r;
  g = c.g;
  b = c.b;
  a = 1;
}

GdkPixbuf* draw(int size) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  constexpr int kGrid = 4;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kGrid; ++sy) {
        for (int sx = 0; sx < kGrid; ++sx) {
          double cr, cg, cb, ca;
          sample((px + (sx + 0.5) / kGrid) / size, (py + (sy + 0.5) / kGrid) / size, cr, cg, cb, ca);
          r += cr * ca;
          g += cg * ca;
          b += cb * ca;
          a += ca;
        }
      }
      guchar* p = pixels + py * stride + px * 4;
      const double n = kGrid * kGrid;
      p[0] = static_cast<guchar>(std::lround(a > 0 ? 255 * r / a : 0));
      p[1] = static_cast<guchar>(std::lround(a > 0 ? 255 * g / a : 0));
      p[2] = static_cast<guchar>(std::lround(a > 0 ? 255 * b / a : 0));
      p[3] = static_cast<guchar>(std::lround(255 * a / n));
    }
  }
  return pixbuf;
}

bool save_png(GdkPixbuf* pixbuf, const std::string& path, std::string* bytes) {
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &err, nullptr)) {
    std::cerr << "make_icons: " << (err ? err->message : "cannot encode PNG") << "\n";
    return false;
  }
  std::string data(buffer, length);
  g_free(buffer);
  std::ofstream(path, std::ios::binary) << data;
  if (bytes) *bytes = data;
  return true;
}

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_icons ICONS_DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  struct Output {
    int size;
    const char* name;
  };
  const Output outputs[] = {{32, "32x32.png"}, {128, "128x128.png"}, {256, "128x128@2x.png"}};
  std::vector<std::string> pngs;
  for (const Output& o : outputs) {
    GdkPixbuf* pixbuf = draw(o.size);
    std::string bytes;
    const bool ok = save_png(pixbuf, dir + "/" + o.name, &bytes);
    g_object_unref(pixbuf);
    if (!ok) return 1;
    pngs.push_back(bytes);
  }
  // icon.ico: the three PNG images in one icon directory.
  std::string ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, static_cast<unsigned>(pngs.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(pngs.size());
  for (std::size_t i = 0; i < pngs.size(); ++i) {
    const int size = outputs[i].size;
    ico += static_cast<char>(size >= 256 ? 0 : size);
    ico += static_cast<char>(size >= 256 ? 0 : size);
    ico += '\0';
    ico += '\0';
    put16(ico, 1);
    put16(ico, 32);
    put32(ico, static_cast<std::uint32_t>(pngs[i].size()));
    put32(ico, offset);
    offset += static_cast<std::uint32_t>(pngs[i].size());
  }
  for (const std::string& png : pngs) ico += png;
  std::ofstream(dir + "/icon.ico", std::ios::binary) << ico;
  return 0;
}
