// Writes synthetic photographs for the image benchmark: JPEGs of 12 megapixels and more with
// the structure of a photograph (smooth shapes, texture, sensor noise), so that decoding costs
// what a camera file costs. They carry no EXIF data, hence no embedded thumbnail.
// Usage: dv_bench_img_photos DIR [COUNT]
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};

int Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, vips_error_buffer());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [COUNT]\n", argv[0]);
    return 2;
  }
  if (VIPS_INIT(argv[0]) != 0) return Fail("vips");
  const std::string dir = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 20;
  for (int i = 0; i < count; ++i) {
    // Landscape 12.2 MP mostly, every fourth portrait, every fifth 20 MP.
    int w = 4032, h = 3024;
    if (i % 5 == 4) w = 5472, h = 3648;
    if (i % 4 == 3) std::swap(w, h);
    VipsImage* base = vips_image_new();
    VipsImage** t = reinterpret_cast<VipsImage**>(vips_object_local_array(VIPS_OBJECT(base), 12));
    // Three smooth fields as colour planes, a finer field for texture, and grain.
    if (vips_perlin(&t[0], w, h, "cell_size", 512 + 64 * i, "seed", 3 * i, nullptr) ||
        vips_perlin(&t[1], w, h, "cell_size", 384 + 32 * i, "seed", 3 * i + 1, nullptr) ||
        vips_perlin(&t[2], w, h, "cell_size", 640, "seed", 3 * i + 2, nullptr) ||
        vips_worley(&t[3], w, h, "cell_size", 48 + i, "seed", i, nullptr) ||
        vips_gaussnoise(&t[4], w, h, "sigma", 6.0, "mean", 0.0, nullptr) ||
        vips_bandjoin_const1(t[0], &t[5], 0, nullptr)) {
      return Fail("pattern");
    }
    VipsImage* planes[3] = {t[0], t[1], t[2]};
    if (vips_bandjoin(planes, &t[6], 3, nullptr) ||
        // perlin is in [-1, 1]: to [16, 240]
        vips_linear1(t[6], &t[7], 112, 128, nullptr) ||
        vips_linear1(t[3], &t[8], 0.6, -20, nullptr) || vips_add(t[7], t[8], &t[9], nullptr) ||
        vips_add(t[9], t[4], &t[10], nullptr) ||
        vips_cast(t[10], &t[11], VIPS_FORMAT_UCHAR, nullptr)) {
      return Fail("compose");
    }
    vips_image_set_int(t[11], "interpretation", VIPS_INTERPRETATION_sRGB);
    char name[64];
    std::snprintf(name, sizeof name, "/photo%02d.jpg", i);
    const std::string path = dir + name;
    if (vips_jpegsave(t[11], path.c_str(), "Q", 90, "strip", TRUE, nullptr)) return Fail("save");
    g_object_unref(base);
    std::printf("%s %dx%d\n", path.c_str(), w, h);
  }
  return 0;
}
