// The scene drawn by real Mesa (llvmpipe) offscreen, through the same EGL set-up as the
// capture tool, read back and checked against where things must stand: the projection, the
// camera and the sphere centres, computed here from their formulas.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.hpp"
#include "offscreen/offscreen.hpp"
#include "support/png_file.hpp"
#include "scene_formulas.hpp"

namespace {

using png_file::Image;
using namespace scene_formulas;

constexpr int width = frame::picture_width;
constexpr int height = frame::picture_height;

// ---- Where things land in the window ----

struct Vec3 {
  double x, y, z;
};
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec3 normalised(Vec3 a) {
  const double n = std::sqrt(dot(a, a));
  return {a.x / n, a.y / n, a.z / n};
}

// gluLookAt(eye, origin, +Y) and gluPerspective(45°, 4:3, 0.5, 100) into the full
// window, as GLU defines them.
class Camera {
 public:
  explicit Camera(float scene_time) {
    const Eye e = scene_formulas::eye(scene_time);
    eye_ = {e.x, e.y, e.z};
    forward_ = normalised(Vec3{0, 0, 0} - eye_);
    side_ = normalised(cross(forward_, {0, 1, 0}));
    up_ = cross(side_, forward_);
  }

  struct Spot {
    double x, y;   // window pixels, x from the left, y from the top
    double depth;  // distance in front of the eye along the view direction
  };

  Spot project(Vec3 p) const {
    const Vec3 v = p - eye_;
    const double depth = dot(v, forward_);
    const double ndc_x = focal / aspect * dot(v, side_) / depth;
    const double ndc_y = focal * dot(v, up_) / depth;
    return {(ndc_x + 1) * width / 2, (1 - ndc_y) * height / 2, depth};
  }

  // Eye-space offsets of a point across and up the view.
  double sideways(Vec3 p) const { return dot(p - eye_, side_); }
  double upwards(Vec3 p) const { return dot(p - eye_, up_); }

  // The radius in pixels of a sphere's outline seen straight on.
  double apparent_radius(Vec3 centre, double radius) const {
    const Vec3 v = centre - eye_;
    return focal * height / 2 * radius / std::sqrt(dot(v, v) - radius * radius);
  }

  // How much an outline off the view axis stretches away from the centre of the window:
  // 1 / cos² of the angle from the axis (up to 1.48 in this window's corners).
  double off_axis_stretch(Vec3 centre) const {
    const Vec3 v = centre - eye_;
    const double depth = dot(v, forward_);
    return dot(v, v) / (depth * depth);
  }

  static constexpr double aspect = 1.3333333333333333;
  static constexpr double near_plane = 0.5;
  static inline const double focal = 1 / std::tan(22.5 * std::numbers::pi / 180);

 private:
  Vec3 eye_, forward_, side_, up_;
};

// A disc of pixels in the window.
struct Disc {
  double x, y, radius;
};

// For each sphere of a frame: a disc its pixels surely stay inside (its outline
// stretched off the axis, with room to spare), and a disc that its coarsest mesh surely
// covers (the 8 × 4 sphere reaches at least 0.7 of the radius in every direction).
struct SphereDiscs {
  Disc outer, inner;
  bool near_plane;  // too close to the eye to reason about: clipped and huge
};

std::vector<SphereDiscs> sphere_discs(const Camera& camera, float scene_time, Swarm swarm) {
  std::vector<SphereDiscs> discs;
  for (int i = 0; i < swarm.count; ++i) {
    const Position p = sphere_centre(swarm.radius, scene_time, i);
    const Vec3 centre = {p.x, p.y, p.z};
    const Camera::Spot spot = camera.project(centre);
    if (spot.depth < -sphere_radius) continue;  // behind the eye
    // Close to the near plane only matters within the view: its half-width there is
    // under 0.4 and its half-height under 0.3.
    const bool near = spot.depth < Camera::near_plane + 2 * sphere_radius &&
                      std::abs(camera.sideways(centre)) < 0.4 + 2 * sphere_radius &&
                      std::abs(camera.upwards(centre)) < 0.3 + 2 * sphere_radius;
    if (spot.depth < Camera::near_plane + 2 * sphere_radius && !near) continue;  // unseen
    const double r = near ? 0 : camera.apparent_radius(centre, sphere_radius);
    const double outer = 1.1 * camera.off_axis_stretch(centre) * r + 1.5;
    discs.push_back({{spot.x, spot.y, outer}, {spot.x, spot.y, 0.5 * r}, near});
  }
  return discs;
}

// Marks the pixels of each disc; the centre pixel always counts as inside.
std::vector<bool> mask_of(const std::vector<Disc>& discs) {
  std::vector<bool> mask(width * height);
  for (const Disc& d : discs) {
    const int cx = static_cast<int>(std::floor(d.x)), cy = static_cast<int>(std::floor(d.y));
    const int reach = static_cast<int>(std::ceil(d.radius)) + 1;
    for (int y = std::max(0, cy - reach); y <= std::min(height - 1, cy + reach); ++y) {
      for (int x = std::max(0, cx - reach); x <= std::min(width - 1, cx + reach); ++x) {
        const double dx = x + 0.5 - d.x, dy = y + 0.5 - d.y;
        if ((x == cx && y == cy) || dx * dx + dy * dy <= d.radius * d.radius) {
          mask[static_cast<std::size_t>(y * width + x)] = true;
        }
      }
    }
  }
  return mask;
}

struct FrameLayout {
  std::vector<bool> large_outer, small_outer, large_inner, small_inner;
  int near_plane_spheres = 0;
};

FrameLayout layout_at(float scene_time) {
  const Camera camera(scene_time);
  FrameLayout layout;
  auto masks = [&](Swarm swarm, std::vector<bool>& outer, std::vector<bool>& inner) {
    std::vector<Disc> outers, inners;
    for (const SphereDiscs& s : sphere_discs(camera, scene_time, swarm)) {
      outers.push_back(s.outer);
      inners.push_back(s.inner);
      layout.near_plane_spheres += s.near_plane;
    }
    outer = mask_of(outers);
    inner = mask_of(inners);
  };
  masks(large_swarm, layout.large_outer, layout.large_inner);
  masks(small_swarm, layout.small_outer, layout.small_inner);
  return layout;
}

// ---- Rendering ----

// One context and one init_scene per process, as the program has (the offscreen set-up
// runs init_scene), kept to the end of the process like the program's: tearing EGL
// down unloads Mesa's driver, and LeakSanitizer then reports the memory the driver
// still held.
offscreen::Context& offscreen() {
  static offscreen::Display* const display = new offscreen::Display();
  static offscreen::Context* const made = new offscreen::Context(*display, width, height);
  return *made;
}

std::string renderer() {
  offscreen();
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return name != nullptr ? name : "";  // e.g. "llvmpipe (LLVM 15.0.6, 256 bits)"
}

class Picture : public testing::Test {
 protected:
  static void SetUpTestSuite() { offscreen(); }

  // The frame at scene_time, turned from GL's RGBA rows, bottom first, into RGB rows
  // from the top.
  static Image render(float scene_time) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height) * 4);
    offscreen().draw(scene_time, rgba.data());
    Image image{width, height, {}};
    image.rgb.reserve(static_cast<std::size_t>(width * height) * 3);
    for (int y = height - 1; y >= 0; --y) {
      for (int x = 0; x < width; ++x) {
        const auto* p = &rgba[static_cast<std::size_t>(y * width + x) * 4];
        image.rgb.insert(image.rgb.end(), p, p + 3);
      }
    }
    return image;
  }
};

struct Sums {
  double red = 0, green = 0, blue = 0;
  int pixels = 0;
};

// The colour summed over the pixels inside `where` and outside `not_where`.
Sums colour_sums(const Image& image, const std::vector<bool>& where,
                 const std::vector<bool>& not_where) {
  Sums s;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto i = static_cast<std::size_t>(y * width + x);
      if (!where[i] || not_where[i]) continue;
      const std::uint8_t* p = image.pixel(x, y);
      s.red += p[0];
      s.green += p[1];
      s.blue += p[2];
      ++s.pixels;
    }
  }
  return s;
}

TEST_F(Picture, RendersWithLlvmpipe) {
  RecordProperty("renderer", renderer());
  EXPECT_NE(renderer().find("llvmpipe"), std::string::npos) << renderer();
}

class PictureAt : public Picture, public testing::WithParamInterface<float> {};

TEST_P(PictureAt, IsBlackWhereNoSphereCanBe) {
  const float T = GetParam();
  const FrameLayout layout = layout_at(T);
  ASSERT_EQ(layout.near_plane_spheres, 0) << "pick a time with no sphere at the near plane";
  const Image image = render(T);
  int empty = 0, lit = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto i = static_cast<std::size_t>(y * width + x);
      if (layout.large_outer[i] || layout.small_outer[i]) continue;
      ++empty;
      const std::uint8_t* p = image.pixel(x, y);
      if ((p[0] != 0 || p[1] != 0 || p[2] != 0) && ++lit <= 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is (" << +p[0] << ", " << +p[1]
                      << ", " << +p[2] << ") where no sphere can be";
      }
    }
  }
  EXPECT_EQ(lit, 0);
  EXPECT_GT(empty, width * height / 3) << "too little empty window to check";
}

// Seen from the side each swarm's light comes from: the camera looks from +X at T = 0,
// and from -Z at T = 47124 (a = 3π/2), where the large swarm's light 0 (1, 4, -2) still
// falls on the side facing the eye.
class LitSidesAt : public PictureAt {};

TEST_P(LitSidesAt, LargeSwarmIsWarmAndSmallSwarmPaleBlue) {
  const float T = GetParam();
  const FrameLayout layout = layout_at(T);
  ASSERT_EQ(layout.near_plane_spheres, 0) << "pick a time with no sphere at the near plane";
  const Image image = render(T);
  // Each swarm where it is known to be and the other swarm cannot be.
  const Sums warm = colour_sums(image, layout.large_inner, layout.small_outer);
  const Sums pale = colour_sums(image, layout.small_inner, layout.large_outer);
  ASSERT_GT(warm.pixels, 1000);
  ASSERT_GT(pale.pixels, 100);
  EXPECT_GT(warm.red, 1.25 * warm.blue) << "the large swarm is not warm";
  EXPECT_GT(warm.red / warm.pixels, 20) << "the large swarm is dark";
  EXPECT_GT(pale.blue, 1.25 * pale.red) << "the small swarm is not pale blue";
  EXPECT_GT(pale.blue / pale.pixels, 20) << "the small swarm is dark";
}

INSTANTIATE_TEST_SUITE_P(Times, LitSidesAt, testing::Values(0.0f, 47124.0f));
// Those two views, and one from the swarms' shaded side (T = 20000, a = 2).
INSTANTIATE_TEST_SUITE_P(Times, PictureAt, testing::Values(0.0f, 20000.0f, 47124.0f));

// At T = 0 sphere 0 of the large swarm stands at (1, 0, 1), 2 in front of the eye at
// (3, 0, 0) and 1 to the left: at 320 − 0.5 × 320 × focal / aspect ≈ 30 pixels across,
// half-way down.
TEST_F(Picture, SphereZeroShowsWhereOneZeroOneProjects) {
  const Camera::Spot spot = Camera(0).project({1, 0, 1});
  EXPECT_NEAR(spot.x, 320 - 0.5 * 240 * Camera::focal, 1e-9);
  EXPECT_NEAR(spot.y, 240, 1e-9);
  const Image image = render(0);
  const int x = static_cast<int>(spot.x), y = static_cast<int>(spot.y);
  // Lit at the centre and at four points 0.4 of the sphere's radius from it; warm
  // except on the lower side, which light 1 lights blue-green from below.
  const int r = static_cast<int>(0.4 * Camera(0).apparent_radius({1, 0, 1}, sphere_radius));
  for (const auto& [dx, dy] : {std::pair{0, 0}, {-r, 0}, {r, 0}, {0, -r}, {0, r}}) {
    const std::uint8_t* p = image.pixel(x + dx, y + dy);
    EXPECT_GT(p[0] + p[1] + p[2], 30) << "dark at (" << x + dx << ", " << y + dy << ")";
    if (dy <= 0) {
      EXPECT_GT(p[0], p[2]) << "not warm at (" << x + dx << ", " << y + dy << ")";
    }
  }
}

TEST_F(Picture, SameTimeSamePictureAndTimeMovesIt) {
  const Image first = render(12345.5f);
  const Image other = render(12395.5f);  // 50 ms later
  const Image again = render(12345.5f);
  EXPECT_TRUE(first == again) << "two renders of the same time differ";
  EXPECT_FALSE(first == other) << "50 ms later the picture has not changed";
}

// The checks above say where things stand; this one catches a change anywhere else in
// the picture: the frame at one time against a checked-in render, halved in each
// direction by averaging 2 × 2 blocks, which keeps the file small and evens out single
// edge pixels. llvmpipe generates its code for the CPU it runs on, so a few levels of
// difference are allowed.
// To renew it: SWARMSONG_UPDATE_REFERENCE=1 scene_picture_test --gtest_filter='*Reference*'
constexpr float reference_time = 47124;
const std::string reference_path = SWARMSONG_TEST_DATA "/scene_t47124_320x240.png";

Image halved(const Image& image) {
  Image half{image.width / 2, image.height / 2, {}};
  half.rgb.resize(static_cast<std::size_t>(half.width * half.height) * 3);
  for (int y = 0; y < half.height; ++y) {
    for (int x = 0; x < half.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int sum = image.pixel(2 * x, 2 * y)[c] + image.pixel(2 * x + 1, 2 * y)[c] +
                        image.pixel(2 * x, 2 * y + 1)[c] + image.pixel(2 * x + 1, 2 * y + 1)[c];
        half.rgb[static_cast<std::size_t>((y * half.width + x) * 3 + c)] =
            static_cast<std::uint8_t>((sum + 2) / 4);
      }
    }
  }
  return half;
}

TEST_F(Picture, MatchesTheReferenceRender) {
  const Image actual = halved(render(reference_time));
  if (std::getenv("SWARMSONG_UPDATE_REFERENCE") != nullptr) {
    ASSERT_TRUE(png_file::write(reference_path, actual));
    GTEST_SKIP() << "wrote " << reference_path;
  }
  const auto reference = png_file::read(reference_path);
  ASSERT_TRUE(reference.has_value()) << "cannot read " << reference_path;
  ASSERT_EQ(reference->width, actual.width);
  ASSERT_EQ(reference->height, actual.height);
  double total_difference = 0;
  int far_off = 0;  // channels more than 16 levels away
  for (std::size_t i = 0; i < actual.rgb.size(); ++i) {
    const int d = std::abs(actual.rgb[i] - reference->rgb[i]);
    total_difference += d;
    far_off += d > 16;
  }
  const double mean_difference = total_difference / static_cast<double>(actual.rgb.size());
  const bool matches = mean_difference < 0.5 && far_off < static_cast<int>(actual.rgb.size() / 500);
  if (!matches) png_file::write("scene_t47124_320x240.actual.png", actual);
  EXPECT_LT(mean_difference, 0.5) << "the render (written beside the test as "
                                     "scene_t47124_320x240.actual.png) strays from "
                                  << reference_path;
  EXPECT_LT(far_off, static_cast<int>(actual.rgb.size() / 500));
}

// Each drawing in a process gets its own share of the cores: a second call with another
// context count is not held to the first one's setting.
TEST(ShareCores, EachCallSetsItsOwnShareUnlessTheUserChoseOne) {
  if (std::getenv("LP_NUM_THREADS") != nullptr) GTEST_SKIP() << "the user's own setting stands";
  offscreen::share_cores(1 << 20);  // more contexts than cores: each rasterizes itself
  EXPECT_STREQ(std::getenv("LP_NUM_THREADS"), "0");
  offscreen::share_cores(1);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(std::string(std::getenv("LP_NUM_THREADS")), cores <= 1 ? "0" : std::to_string(cores));
}

}  // namespace
