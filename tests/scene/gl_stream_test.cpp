// The scene's GL stream, call by call. The scene code is linked with the recording
// layer instead of Mesa. The expected calls are written out here, the spheres' places
// worked out from the placement formulas; recorded from a run instead, they would take in
// whatever the scene gets wrong. When the scene changes on purpose, write them again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gl_recorder.hpp"
#include "scene_formulas.hpp"
#include "scene/scene.hpp"

namespace {

using gl_recorder::Call;
using Stream = std::vector<Call>;
using namespace scene_formulas;

constexpr double first_list = gl_recorder::first_list_name;  // detailed sphere
constexpr double coarse_list = first_list + 1;
constexpr double first_quadric = 1;  // the recorder numbers its quadrics from 1

// init_scene runs once per process, as in the program; the frames drawn by the
// later tests use the lists it made.
struct SetUp {
  scene::Scene made;
  Stream stream;
};

const SetUp& set_up() {
  static const SetUp once = [] {
    gl_recorder::clear();
    const scene::Scene made = scene::init_scene();
    return SetUp{made, gl_recorder::calls()};
  }();
  return once;
}

const Stream& init_stream() { return set_up().stream; }

Stream frame_stream(float scene_time) {
  const scene::Scene& made = set_up().made;
  gl_recorder::clear();
  scene::draw_frame(made, scene_time);
  return gl_recorder::calls();
}

Stream culled_frame_stream(float scene_time, int drawn_height) {
  const scene::Scene& made = set_up().made;
  gl_recorder::clear();
  scene::draw_frame_culled(made, scene_time, drawn_height);
  return gl_recorder::calls();
}

Stream swarm_stream(int count, float radius, GLuint list, float scene_time) {
  gl_recorder::clear();
  scene::draw_swarm(count, radius, list, scene_time);
  return gl_recorder::calls();
}

// Compares long streams call by call, naming the first few places they part.
void expect_stream(const Stream& actual, const Stream& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  int reported = 0;
  for (std::size_t i = 0; i < std::min(actual.size(), expected.size()) && reported < 5; ++i) {
    if (!(actual[i] == expected[i])) {
      ADD_FAILURE() << "call " << i << ": got " << actual[i] << ", expected " << expected[i];
      ++reported;
    }
  }
}

void append(Stream& to, const Stream& from) { to.insert(to.end(), from.begin(), from.end()); }

// ---- The lights and the material ----

// The calls of each lighting preset, in order. Light 0 is on from init_scene; light 1 is
// switched with the preset, and its values are set even while it is off.
const Stream preset_calls[2] = {
    {
        // 0: the large swarm, orange-red from above and a dim blue-green from below
        {"glLightfv", {GL_LIGHT0, GL_POSITION, 1, 4, -2, 0}},
        {"glLightfv", {GL_LIGHT0, GL_AMBIENT, 0.2f, 0, 0, 1}},
        {"glLightfv", {GL_LIGHT0, GL_DIFFUSE, 0.8f, 0.3f, 0.2f, 1}},
        {"glLightfv", {GL_LIGHT0, GL_SPECULAR, 1, 1, 1, 1}},
        {"glEnable", {GL_LIGHT1}},
        {"glLightfv", {GL_LIGHT1, GL_POSITION, 0, -2, 0, 0}},
        {"glLightfv", {GL_LIGHT1, GL_AMBIENT, 0, 0.2f, 0.3f, 1}},
        {"glLightfv", {GL_LIGHT1, GL_DIFFUSE, 0, 0.2f, 0.3f, 1}},
        {"glLightfv", {GL_LIGHT1, GL_SPECULAR, 0, 0, 0, 1}},
    },
    {
        // 1: the small swarm, pale blue from the -Z side, light 1 off
        {"glLightfv", {GL_LIGHT0, GL_POSITION, 0, 0, -2, 0}},
        {"glLightfv", {GL_LIGHT0, GL_AMBIENT, 0.2f, 0, 0, 1}},
        {"glLightfv", {GL_LIGHT0, GL_DIFFUSE, 0.5f, 0.75f, 1, 1}},
        {"glLightfv", {GL_LIGHT0, GL_SPECULAR, 1, 1, 1, 1}},
        {"glDisable", {GL_LIGHT1}},
        {"glLightfv", {GL_LIGHT1, GL_POSITION, 0, -2, 0, 0}},
        {"glLightfv", {GL_LIGHT1, GL_AMBIENT, 0, 0.2f, 0.3f, 1}},
        {"glLightfv", {GL_LIGHT1, GL_DIFFUSE, 0, 0.2f, 0.3f, 1}},
        {"glLightfv", {GL_LIGHT1, GL_SPECULAR, 0, 0, 0, 1}},
    },
};

// The same white material for both presets, its diffuse colour taken from glColor.
const Stream material_calls = {
    {"glMaterialfv", {GL_FRONT_AND_BACK, GL_AMBIENT, 0, 0, 0, 1}},
    {"glMaterialfv", {GL_FRONT_AND_BACK, GL_DIFFUSE, 1, 1, 1, 1}},
    {"glMaterialfv", {GL_FRONT_AND_BACK, GL_SPECULAR, 1, 1, 1, 1}},
    {"glMaterialfv", {GL_FRONT_AND_BACK, GL_EMISSION, 0, 0, 0, 1}},
    {"glMaterialf", {GL_FRONT_AND_BACK, GL_SHININESS, 60}},
    {"glColorMaterial", {GL_FRONT_AND_BACK, GL_DIFFUSE}},
    {"glEnable", {GL_COLOR_MATERIAL}},
};

Stream expected_set_lights(int variant) {
  Stream s = preset_calls[variant];
  append(s, material_calls);
  return s;
}

// ---- The camera ----

Stream expected_projection_and_camera(const Eye& eye) {
  return {
      {"glMatrixMode", {GL_PROJECTION}},
      {"glLoadIdentity", {}},
      {"gluPerspective", {45, 1.3333333333333333, 0.5, 100}},
      {"glMatrixMode", {GL_MODELVIEW}},
      {"glLoadIdentity", {}},
      {"gluLookAt", {eye.x, eye.y, eye.z, 0, 0, 0, 0, 1, 0}},
  };
}

// ---- Where each sphere stands ----

Stream expected_swarm(int count, float radius, double list, float scene_time) {
  Stream s = {{"glColor3f", {1, 1, 1}}};
  for (int i = 0; i < count; ++i) {
    const Position p = sphere_centre(radius, scene_time, i);
    append(s, {
                  {"glPushMatrix", {}},
                  {"glTranslatef", {p.x, p.y, p.z}},
                  {"glRotatef", {50, 1, 0, 0}},
                  {"glRotatef", {spin_angle(scene_time, i), 0, 1, 0}},
                  {"glCallList", {list}},
                  {"glPopMatrix", {}},
              });
  }
  return s;
}

Position translation(const Call& call) {
  EXPECT_EQ(call.name, "glTranslatef");
  if (call.args.size() != 3) return {NAN, NAN, NAN};
  return {static_cast<float>(call.args[0]), static_cast<float>(call.args[1]),
          static_cast<float>(call.args[2])};
}

constexpr int calls_per_sphere = 6;  // push, translate, rotate, rotate, call list, pop

// ================================ init_scene ================================

TEST(InitScene, BuildsTheTwoSphereListsThenSetsTheLastingState) {
  const Stream expected = {
      {"gluNewQuadric", {}},
      {"glGenLists", {2}},
      {"glNewList", {first_list, GL_COMPILE}},
      {"gluSphere", {first_quadric, 0.1, 40, 20}},
      {"glEndList", {}},
      {"glNewList", {coarse_list, GL_COMPILE}},
      {"gluSphere", {first_quadric, 0.1, 8, 4}},
      {"glEndList", {}},
      {"glEnable", {GL_LIGHTING}},
      {"glEnable", {GL_LIGHT0}},
      {"glEnable", {GL_CULL_FACE}},
      {"glShadeModel", {GL_SMOOTH}},
      {"glEnable", {GL_BLEND}},
      {"glBlendFunc", {GL_ONE, GL_ONE}},
  };
  EXPECT_EQ(init_stream(), expected);
}

TEST(InitScene, NeverEnablesDepthTesting) {
  for (const Call& call : init_stream()) {
    EXPECT_FALSE(call.name == "glEnable" && call.args.at(0) == GL_DEPTH_TEST);
  }
}

// ================================ set_lights ================================

class SetLights : public testing::TestWithParam<int> {};

TEST_P(SetLights, SetsEveryLightAndMaterialValueInTheStatedOrder) {
  gl_recorder::clear();
  scene::set_lights(GetParam());
  EXPECT_EQ(gl_recorder::calls(), expected_set_lights(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(BothPresets, SetLights, testing::Values(0, 1));

// ================================ draw_frame ================================

constexpr float frame_times[] = {0, 1000, 15707.963f, 100001.0f, 3.6e6f};

class DrawFrame : public testing::TestWithParam<float> {};

TEST(DrawFrameCamera, StandsAtThreeZeroZeroAtTimeZero) {
  const Stream frame = frame_stream(0);
  ASSERT_GE(frame.size(), 6u);
  EXPECT_EQ(frame[5], (Call{"gluLookAt", {3, 0, 0, 0, 0, 0, 0, 1, 0}}));
}

TEST(DrawFrameCamera, StandsAtZeroZeroThreeAfterAQuarterTurn) {
  const Stream frame = frame_stream(15707.963f);  // a = π/2 after 2π / 0.0001 / 4 ms
  ASSERT_GE(frame.size(), 6u);
  ASSERT_EQ(frame[5].name, "gluLookAt");
  EXPECT_NEAR(frame[5].args[0], 0, 1e-4);
  EXPECT_EQ(frame[5].args[1], 0);
  EXPECT_NEAR(frame[5].args[2], 3, 1e-8);
}

TEST_P(DrawFrame, IsTheProjectionTheCameraThenBothPasses) {
  const float T = GetParam();
  Stream expected = expected_projection_and_camera(eye(T));
  append(expected, expected_set_lights(0));
  append(expected, expected_swarm(100, 1.0f, first_list, T));
  expected.push_back({"glDisable", {GL_COLOR_MATERIAL}});
  append(expected, expected_set_lights(1));
  append(expected, expected_swarm(1000, 15.0f, coarse_list, T));
  expected.push_back({"glDisable", {GL_COLOR_MATERIAL}});
  expect_stream(frame_stream(T), expected);
}

// The scene's state rules checked by walking the frame, whatever its exact calls.
TEST_P(DrawFrame, KeepsColourMaterialToThePassesAndEndsWithLightOneOff) {
  const Stream frame = frame_stream(GetParam());
  bool colour_material = false;  // init_scene leaves it off
  bool light1 = false;
  int enables_of_colour_material = 0;
  int spheres[2] = {0, 0};  // detailed, coarse
  for (const Call& call : frame) {
    const bool on = call.name == "glEnable";
    if ((on || call.name == "glDisable") && call.args.size() == 1) {
      if (call.args[0] == GL_COLOR_MATERIAL) {
        colour_material = on;
        enables_of_colour_material += on;
      }
      if (call.args[0] == GL_LIGHT1) light1 = on;
      EXPECT_FALSE(on && call.args[0] == GL_DEPTH_TEST) << "depth testing is never enabled";
    }
    if (call.name == "glCallList") {
      ASSERT_TRUE(colour_material) << "a sphere drawn outside a pass";
      const bool detailed = call.args.at(0) == first_list;
      EXPECT_EQ(light1, detailed) << "light 1 lights the large swarm only";
      ++spheres[detailed ? 0 : 1];
    }
  }
  EXPECT_EQ(enables_of_colour_material, 2);
  EXPECT_FALSE(colour_material) << "GL_COLOR_MATERIAL left on after the frame";
  EXPECT_FALSE(light1) << "light 1 left on after the frame";
  EXPECT_EQ(spheres[0], 100);
  EXPECT_EQ(spheres[1], 1000);
}

TEST_P(DrawFrame, LeavesTheModelViewStackBalanced) {
  GLenum mode = GL_MODELVIEW;
  int depth = 0;
  for (const Call& call : frame_stream(GetParam())) {
    if (call.name == "glMatrixMode") mode = static_cast<GLenum>(call.args.at(0));
    if (call.name == "glPushMatrix" || call.name == "glPopMatrix") {
      EXPECT_EQ(mode, static_cast<GLenum>(GL_MODELVIEW));
      depth += call.name == "glPushMatrix" ? 1 : -1;
      ASSERT_GE(depth, 0) << "popped more than pushed";
      ASSERT_LE(depth, 1);
    }
  }
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(mode, static_cast<GLenum>(GL_MODELVIEW));
}

INSTANTIATE_TEST_SUITE_P(SeveralTimes, DrawFrame, testing::ValuesIn(frame_times));

// ================================ draw_swarm ================================

struct SwarmCase {
  int count;
  float radius;
  float scene_time;  // ms
};

// Both swarms of the program at time 0, at under two minutes, where the wobble is
// well under way and the slide has moved the spheres along the curve, and after an hour;
// and an odd radius. At the two later times a k or a slide rate left in double, or the
// arithmetic done all in float, moves some sphere, and at 100001 ms a spin rate left in
// double turns some: the exact comparison sees each of those slips.
constexpr SwarmCase swarm_cases[] = {
    {100, 1.0f, 0},        {1000, 15.0f, 0},        {100, 1.0f, 100001.0f},
    {1000, 15.0f, 100001.0f}, {100, 1.0f, 3.6e6f},   {1000, 15.0f, 3.6e6f},
    {7, 2.5f, 4321.25f},
};

void PrintTo(const SwarmCase& c, std::ostream* out) {
  *out << c.count << " spheres, R " << c.radius << ", T " << c.scene_time;
}

class DrawSwarm : public testing::TestWithParam<SwarmCase> {};

TEST_P(DrawSwarm, PlacesTiltsAndSpinsEverySphere) {
  const auto [count, radius, T] = GetParam();
  constexpr GLuint list = 42;
  expect_stream(swarm_stream(count, radius, list, T), expected_swarm(count, radius, list, T));
}

INSTANTIATE_TEST_SUITE_P(Cases, DrawSwarm, testing::ValuesIn(swarm_cases));

TEST(DrawSwarmAtTimeZero, PutsSphereZeroAtRZeroR) {
  for (const float R : {1.0f, 15.0f, 2.5f}) {
    const Stream s = swarm_stream(3, R, 1, 0);
    ASSERT_EQ(s.size(), 1u + 3 * calls_per_sphere);
    EXPECT_EQ(s[2], (Call{"glTranslatef", {R, 0, R}})) << "R = " << R;
    EXPECT_EQ(s[4], (Call{"glRotatef", {0, 0, 1, 0}})) << "R = " << R;
  }
}

// At T = 0 the wobble vanishes: sphere i at (R cos(0.0867 i), R sin(0.2735 i),
// R cos(0.1243 i)). Exact for R = 1 (k = 1); for R = 15 only to k's float rounding.
TEST(DrawSwarmAtTimeZero, FollowsTheBaseCurveScaledByR) {
  struct Row {
    float radius;
    int count;
    double tolerance;
  };
  for (const auto& [R, count, tolerance] : {Row{1.0f, 100, 0.0}, Row{15.0f, 1000, 1e-3}}) {
    const Stream s = swarm_stream(count, R, 1, 0);
    ASSERT_EQ(s.size(), 1u + static_cast<std::size_t>(count) * calls_per_sphere);
    for (int i = 0; i < count; ++i) {
      const Position p = translation(s[1 + static_cast<std::size_t>(i) * calls_per_sphere + 1]);
      const Position base = {static_cast<float>(R * std::cos(0.0867 * i)),
                             static_cast<float>(R * std::sin(0.2735 * i)),
                             static_cast<float>(R * std::cos(0.1243 * i))};
      EXPECT_NEAR(p.x, base.x, tolerance) << "R = " << R << ", sphere " << i;
      EXPECT_NEAR(p.y, base.y, tolerance) << "R = " << R << ", sphere " << i;
      EXPECT_NEAR(p.z, base.z, tolerance) << "R = " << R << ", sphere " << i;
    }
  }
}

TEST(DrawSwarmWithNoSpheres, OnlySetsTheColour) {
  for (const int count : {0, -1, -1000}) {
    EXPECT_EQ(swarm_stream(count, 1.0f, 1, 1234.5f), (Stream{{"glColor3f", {1, 1, 1}}}))
        << "count " << count;
  }
}


// ================================ draw_frame_culled ================================

namespace culled {

bool draws_a_sphere(const Call& call) {
  static const std::vector<std::string> names = {
      "glPushMatrix",    "glTranslatef",        "glRotatef",       "glCallList",
      "glPopMatrix",     "glDrawElements",      "glEnableClientState", "glDisableClientState",
      "glVertexPointer", "glNormalPointer"};
  return std::find(names.begin(), names.end(), call.name) != names.end();
}

Stream without_spheres(const Stream& s) {
  Stream kept;
  std::copy_if(s.begin(), s.end(), std::back_inserter(kept),
               [](const Call& call) { return !draws_a_sphere(call); });
  return kept;
}

// A sphere as drawn: where it was put and turned, and what drew it.
struct Drawn {
  Stream placing;  // translate and the two turns
  Call drawing;    // a list called, or triangles drawn
};

std::vector<Drawn> spheres_of(const Stream& s) {
  std::vector<Drawn> drawn;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i].name != "glPushMatrix") continue;
    EXPECT_LT(i + 5, s.size());
    if (i + 5 >= s.size()) break;
    drawn.push_back({{s[i + 1], s[i + 2], s[i + 3]}, s[i + 4]});
    EXPECT_EQ(s[i + 5].name, "glPopMatrix");
  }
  return drawn;
}

constexpr int triangles_of_detailed = 2 * 40 + 18 * 2 * 40;
constexpr int triangles_of_coarse = 2 * 8 + 2 * 2 * 8;

int triangles_of(const Drawn& d) {
  if (d.drawing.name == "glDrawElements") return static_cast<int>(d.drawing.args.at(1)) / 3;
  return d.drawing.args.at(0) == first_list ? triangles_of_detailed : triangles_of_coarse;
}

class DrawFrameCulled : public testing::TestWithParam<float> {};

// Around its spheres the culled frame is the plain one: the projection, the camera, the
// lights and the material, call for call.
TEST_P(DrawFrameCulled, SetsTheCameraAndLightsAsThePlainFrame) {
  expect_stream(without_spheres(culled_frame_stream(GetParam(), 480)),
                without_spheres(frame_stream(GetParam())));
}

// Each sphere it draws stands and turns as in the plain frame, in the same order; the
// detailed list's triangles are drawn under the first pass's lights, the coarse one's
// under the second's, with the arrays enabled around them and off again after.
TEST_P(DrawFrameCulled, PlacesEachSphereItDrawsAsThePlainFrame) {
  const Stream culled = culled_frame_stream(GetParam(), 480);
  const std::vector<Drawn> plain = spheres_of(frame_stream(GetParam()));
  std::size_t next = 0;
  for (const Drawn& d : spheres_of(culled)) {
    while (next < plain.size() && plain[next].placing != d.placing) ++next;
    ASSERT_LT(next, plain.size()) << "a sphere the plain frame does not draw, or out of order";
    if (d.drawing.name == "glCallList") {
      EXPECT_EQ(d.drawing, plain[next].drawing);
    } else {
      EXPECT_EQ(d.drawing.name, "glDrawElements");
      EXPECT_EQ(d.drawing.args.at(0), GL_TRIANGLES);
      EXPECT_EQ(d.drawing.args.at(2), GL_UNSIGNED_SHORT);
      const int count = static_cast<int>(d.drawing.args.at(1));
      EXPECT_GT(count, 0);
      EXPECT_EQ(count % 3, 0);
      const bool detailed = plain[next].drawing.args.at(0) == first_list;
      EXPECT_LE(count / 3, detailed ? triangles_of_detailed : triangles_of_coarse);
    }
    ++next;
  }
  int arrays_on = 0;
  for (const Call& call : culled) {
    if (call.name == "glEnableClientState") ++arrays_on;
    if (call.name == "glDisableClientState") --arrays_on;
    if (call.name == "glDrawElements") {
      EXPECT_EQ(arrays_on, 2) << "drawn without its arrays";
    }
  }
  EXPECT_EQ(arrays_on, 0) << "arrays left enabled";
}

// What the culling is for: at the window's size, about half of the triangles the plain
// frame sends go to GL (the spheres at the view's edges go whole). Weeks into a live
// stream the spheres' spin is millions of radians, which GL may turn by a float's step
// off, so fewer triangles can be told to face away; still a quarter go.
TEST_P(DrawFrameCulled, SendsFewerThanThreeFifthsOfTheTrianglesAtTheWindowsSize) {
  int culled = 0, plain = 0;
  for (const Drawn& d : spheres_of(culled_frame_stream(GetParam(), 480))) culled += triangles_of(d);
  for (const Drawn& d : spheres_of(frame_stream(GetParam()))) plain += triangles_of(d);
  EXPECT_EQ(plain, 100 * triangles_of_detailed + 1000 * triangles_of_coarse);
  RecordProperty("triangles_sent_per_mille", 1000 * culled / plain);
  const bool weeks_in = GetParam() > 1e9f;
  EXPECT_LT(culled, weeks_in ? plain * 3 / 4 : plain * 3 / 5);
}

// In a picture a few pixels high a triangle's facing cannot be told from its snapped
// corners: the culling then leaves the triangles alone, and only spheres out of view go.
TEST_P(DrawFrameCulled, KeepsEveryTriangleOfASphereInATinyPicture) {
  for (const Drawn& d : spheres_of(culled_frame_stream(GetParam(), 6))) {
    if (d.drawing.name != "glDrawElements") continue;
    const int count = static_cast<int>(d.drawing.args.at(1)) / 3;
    EXPECT_TRUE(count == triangles_of_detailed || count == triangles_of_coarse) << count;
  }
}

INSTANTIATE_TEST_SUITE_P(SeveralTimes, DrawFrameCulled,
                         testing::Values(0.0f, 1000.0f, 15707.963f, 100001.0f, 3.6e6f, 2.2e9f));

}  // namespace culled

}  // namespace
