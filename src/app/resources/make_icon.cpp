// Draws the program's icon: a white disc with a dark four-pointed star, one
// 32 x 32 image at 32 bits per pixel with alpha, in the ICO file layout.
// Run at build time; writes the .ico (for the executable's resources), a
// C++ source holding the same bytes (for the tray) and, when asked, the
// installer wizard's side picture: the same drawing, larger, on the
// window's dark background, as the 164 x 314 24-bit BMP the wizard wants.
//
//   make_icon <out.ico> <out.cpp> [<wizard.bmp>]
//
// Built with the host's compiler, also in a cross build, so it uses nothing
// beyond the standard library.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSize = 32;
constexpr int kSamples = 8;  // per axis, for smooth edges
// The drawing on a 32-unit square; larger pictures scale it.
constexpr double kCentre = kSize / 2.0;
constexpr double kDiscRadius = 15.5;
constexpr double kStarOuter = 12.0;  // the four points
constexpr double kStarInner = 3.4;   // the notches between them
// The window's background colour, so the star matches the program.
constexpr uint8_t kStarR = 5, kStarG = 11, kStarB = 24;
// The installer's side picture and where the drawing sits in it.
constexpr int kWizardWidth = 164, kWizardHeight = 314;
constexpr int kWizardIconSize = 112;
constexpr int kWizardIconLeft = (kWizardWidth - kWizardIconSize) / 2;
constexpr int kWizardIconTop = 56;  // from the top edge

struct Point {
  double x, y;
};

// The star as an 8-corner polygon: points up, right, down and left.
std::vector<Point> StarPolygon() {
  const double pi = std::acos(-1.0);
  std::vector<Point> p;
  for (int i = 0; i < 8; ++i) {
    double angle = i * pi / 4;
    double r = i % 2 == 0 ? kStarOuter : kStarInner;
    p.push_back({kCentre + r * std::sin(angle), kCentre - r * std::cos(angle)});
  }
  return p;
}

bool Inside(const std::vector<Point>& poly, double x, double y) {
  bool in = false;
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Point& a = poly[i];
    const Point& b = poly[j];
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

// One pixel of the drawing at `size` pixels across: how much of it the disc
// covers, and how much of that is star.
struct Coverage {
  double disc = 0, star = 0;
};

Coverage Cover(const std::vector<Point>& star, int col, int row, int size) {
  const double unit = static_cast<double>(kSize) / size;
  int disc = 0, dark = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      double x = (col + (sx + 0.5) / kSamples) * unit;
      double y = (row + (sy + 0.5) / kSamples) * unit;
      double dx = x - kCentre, dy = y - kCentre;
      if (dx * dx + dy * dy > kDiscRadius * kDiscRadius) continue;
      ++disc;
      if (Inside(star, x, y)) ++dark;
    }
  }
  Coverage c;
  c.disc = static_cast<double>(disc) / (kSamples * kSamples);
  c.star = disc ? static_cast<double>(dark) / disc : 0;
  return c;
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

uint8_t Blend(uint8_t over, uint8_t under, double amount) {
  return static_cast<uint8_t>(std::lround(over * amount + under * (1 - amount)));
}

std::vector<uint8_t> DrawIcon() {
  const std::vector<Point> star = StarPolygon();
  constexpr uint32_t kColourBytes = kSize * kSize * 4;
  constexpr uint32_t kMaskStride = ((kSize + 31) / 32) * 4;  // rows padded to 32 bits
  constexpr uint32_t kMaskBytes = kMaskStride * kSize;
  constexpr uint32_t kImageBytes = 40 + kColourBytes + kMaskBytes;

  std::vector<uint8_t> out;
  // ICONDIR: reserved, type 1 (icon), one image.
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, 1);
  // ICONDIRENTRY: 32 x 32, no palette, reserved, 1 plane, 32 bpp, size, offset.
  out.push_back(kSize);
  out.push_back(kSize);
  out.push_back(0);
  out.push_back(0);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, kImageBytes);
  Put32(out, 6 + 16);
  // BITMAPINFOHEADER: the height counts the colour rows and the mask rows.
  Put32(out, 40);
  Put32(out, kSize);
  Put32(out, kSize * 2);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);  // BI_RGB
  Put32(out, kColourBytes + kMaskBytes);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);

  std::vector<uint8_t> alpha(kSize * kSize);
  // Bottom-up rows of BGRA, alpha not premultiplied.
  for (int row = kSize - 1; row >= 0; --row) {
    for (int col = 0; col < kSize; ++col) {
      Coverage c = Cover(star, col, row, kSize);
      uint8_t a = static_cast<uint8_t>(std::lround(255.0 * c.disc));
      out.push_back(Blend(kStarB, 255, c.star));
      out.push_back(Blend(kStarG, 255, c.star));
      out.push_back(Blend(kStarR, 255, c.star));
      out.push_back(a);
      alpha[row * kSize + col] = a;
    }
  }
  // The 1-bit mask, bottom-up too: a set bit is a transparent pixel.
  for (int row = kSize - 1; row >= 0; --row) {
    std::vector<uint8_t> line(kMaskStride, 0);
    for (int col = 0; col < kSize; ++col) {
      if (alpha[row * kSize + col] == 0) line[col / 8] |= static_cast<uint8_t>(0x80 >> (col % 8));
    }
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

// The wizard's side picture: BITMAPFILEHEADER, BITMAPINFOHEADER, then
// bottom-up rows of BGR (each row's 492 bytes already a multiple of 4).
std::vector<uint8_t> DrawWizardBitmap() {
  static_assert(kWizardWidth * 3 % 4 == 0, "rows need no padding");
  const std::vector<Point> star = StarPolygon();
  constexpr uint32_t kPixelBytes = kWizardWidth * kWizardHeight * 3;
  std::vector<uint8_t> out;
  out.push_back('B');
  out.push_back('M');
  Put32(out, 14 + 40 + kPixelBytes);
  Put32(out, 0);
  Put32(out, 14 + 40);
  Put32(out, 40);
  Put32(out, kWizardWidth);
  Put32(out, kWizardHeight);
  Put16(out, 1);
  Put16(out, 24);
  Put32(out, 0);  // BI_RGB
  Put32(out, kPixelBytes);
  Put32(out, 2835);  // 72 dpi
  Put32(out, 2835);
  Put32(out, 0);
  Put32(out, 0);
  for (int y = kWizardHeight - 1; y >= 0; --y) {
    for (int x = 0; x < kWizardWidth; ++x) {
      const int col = x - kWizardIconLeft, row = y - kWizardIconTop;
      Coverage c;
      if (col >= 0 && col < kWizardIconSize && row >= 0 && row < kWizardIconSize) {
        c = Cover(star, col, row, kWizardIconSize);
      }
      // The disc (white, with the star in the background colour) over the background.
      out.push_back(Blend(Blend(kStarB, 255, c.star), kStarB, c.disc));
      out.push_back(Blend(Blend(kStarG, 255, c.star), kStarG, c.disc));
      out.push_back(Blend(Blend(kStarR, 255, c.star), kStarR, c.disc));
    }
  }
  return out;
}

bool SaveFile(const char* path, const std::vector<uint8_t>& data) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

bool WriteSource(const char* path, const std::vector<uint8_t>& ico) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) return false;
  std::fprintf(f,
               "// Generated by make_icon at build time; do not edit.\n"
               "#include \"app/desktop/tray_icon.h\"\n\n"
               "namespace quarlo::app {\n"
               "namespace {\n\n"
               "const unsigned char kIcon[%zu] = {",
               ico.size());
  for (size_t i = 0; i < ico.size(); ++i) {
    std::fprintf(f, "%s0x%02x,", i % 16 == 0 ? "\n    " : " ", ico[i]);
  }
  std::fprintf(f,
               "\n};\n\n"
               "}  // namespace\n\n"
               "std::span<const unsigned char> TrayIconICO() { return kIcon; }\n\n"
               "}  // namespace quarlo::app\n");
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: make_icon <out.ico> <out.cpp> [<wizard.bmp>]\n");
    return 2;
  }
  std::vector<uint8_t> ico = DrawIcon();
  if (!SaveFile(argv[1], ico)) {
    std::fprintf(stderr, "make_icon: cannot write %s\n", argv[1]);
    return 1;
  }
  if (!WriteSource(argv[2], ico)) {
    std::fprintf(stderr, "make_icon: cannot write %s\n", argv[2]);
    return 1;
  }
  if (argc == 4 && !SaveFile(argv[3], DrawWizardBitmap())) {
    std::fprintf(stderr, "make_icon: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
