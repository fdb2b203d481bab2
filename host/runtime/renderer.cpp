/*
 * Draws a frame by casting a ray through each pixel centre of the job's area, or fills the area
 * with black. Render() first flattens the node tree into a World on one pool thread; after that
 * the World and Camera are only read, so the drawing threads share them without a lock. Those
 * threads claim rows from an atomic counter and write only the rows they claimed. A stop request
 * or an exception raises one shared flag, which is checked before each row.
 */
#include "host/runtime/renderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>

#include "host/runtime/bitmap_impl.h"
#include "host/runtime/frame_buffer.h"
#include "host/runtime/render_threads.h"
#include "platform/processors.h"

namespace brimvault::host {

namespace {

struct Primitive {
  Shape shape;
  Point3 centre;
  Point3 colour;
  float radius;
  Point3 halfSize;
  Point3 normal;
};

struct Light {
  Point3 position;
  Point3 colour;
  bool castShadows;
};

struct Hit {
  float distance = 0.0f;
  Point3 normal;
  const Primitive* primitive = nullptr;
};

constexpr float kEpsilon = 1e-3f;
constexpr float kBackgroundDepth = 1.0e30f;

// Finds where the ray meets `p`. `dir` must have unit length: the sphere case leaves out the
// quadratic's leading factor, and t is used as a distance. `hit` is written only when the result
// is true, so a miss keeps the nearest hit found before.
bool intersect(const Primitive& p, const Point3& origin, const Point3& dir, float limit, Hit& hit) {
  float t = -1.0f;
  Point3 normal;
  switch (p.shape) {
    case Shape::sphere: {
      const Point3 oc = origin - p.centre;
      const float b = DotProd(oc, dir);
      // A ray aimed at the centre of a sphere of radius 10, 50 units ahead, has b = -50 and c =
      // 2400, so disc is 100 and the roots are 40 and 60.
      const float c = DotProd(oc, oc) - p.radius * p.radius;
      const float disc = b * b - c;
      if (disc < 0.0f) return false;
      const float root = std::sqrt(disc);
      t = -b - root;
      // The near root lies behind an origin inside the sphere; the far one is then the surface
      // seen.
      if (t < kEpsilon) t = -b + root;
      if (t < kEpsilon) return false;
      normal = ((origin + dir * t) - p.centre).Normalize();
      break;
    }
    case Shape::box: {
      const Point3 lo = p.centre - p.halfSize;
      const Point3 hi = p.centre + p.halfSize;
      float tmin = -1.0e30f;
      float tmax = 1.0e30f;
      int axis = 0;
      const float o[3] = {origin.x, origin.y, origin.z};
      const float d[3] = {dir.x, dir.y, dir.z};
      const float l[3] = {lo.x, lo.y, lo.z};
      const float h[3] = {hi.x, hi.y, hi.z};
      for (int i = 0; i < 3; ++i) {
        if (std::fabs(d[i]) < 1e-9f) {
          if (o[i] < l[i] || o[i] > h[i]) return false;
          continue;
        }
        float t0 = (l[i] - o[i]) / d[i];
        float t1 = (h[i] - o[i]) / d[i];
        if (t0 > t1) std::swap(t0, t1);
        // The latest entry among the three pairs of faces is where the ray enters the box, and its
        // axis tells which face was struck.
        if (t0 > tmin) {
          tmin = t0;
          axis = i;
        }
        tmax = std::min(tmax, t1);
        if (tmin > tmax) return false;
      }
      if (tmin < kEpsilon) return false;  // inside the box: seen from within, not drawn
      t = tmin;
      const float sign = d[axis] > 0.0f ? -1.0f : 1.0f;
      normal = axis == 0 ? Point3(sign, 0, 0) : axis == 1 ? Point3(0, sign, 0) : Point3(0, 0, sign);
      break;
    }
    case Shape::plane: {
      const float denom = DotProd(p.normal, dir);
      if (std::fabs(denom) < 1e-9f) return false;
      t = DotProd(p.centre - origin, p.normal) / denom;
      if (t < kEpsilon) return false;
      // Turned to face the ray, so a plane is lit and drawn from both sides.
      normal = denom < 0.0f ? p.normal : -p.normal;
      break;
    }
  }
  // A hit at the limit itself counts as a miss, so of two surfaces at the same distance the one
  // listed first is kept.
  if (t >= limit) return false;
  hit.distance = t;
  hit.normal = normal;
  hit.primitive = &p;
  return true;
}

struct World {
  std::vector<Primitive> primitives;
  std::vector<Light> lights;
  Point3 background;
  float ambient = 0.0f;

  bool trace(const Point3& origin, const Point3& dir, float limit, Hit& hit) const {
    bool any = false;
    for (const Primitive& p : primitives) {
      if (intersect(p, origin, dir, limit, hit)) {
        limit = hit.distance;
        any = true;
      }
    }
    return any;
  }
};

// Walks the tree depth first and copies what rendering needs. Positions are taken as position_at()
// gives them, with no parent offset added. A node with another kind of object, or none, adds
// nothing itself, but its children are still visited.
void collect(Node& node, TimeValue t, World& world) {
  const ObjectState& state = node.EvalWorldState(t);
  if (auto* geom = dynamic_cast<GeomObject*>(state.obj)) {
    world.primitives.push_back({geom->shape, node.position_at(t), geom->colour, geom->radius,
                                geom->halfSize, geom->normal.Normalize()});
  } else if (auto* light = dynamic_cast<LightObject*>(state.obj)) {
    world.lights.push_back(
        {node.position_at(t), light->colour * light->intensity, light->castShadows});
  }
  for (auto& child : node.children) collect(*child, t, world);
}

struct Camera {
  Point3 eye;
  Point3 forward;
  Point3 right;
  Point3 up;
  bool parallel = false;
  float halfWidth = 1.0f;  // tangent of half the fov, or half the parallel width
  float halfHeight = 1.0f;
};

Camera make_camera(const RenderJob& job) {
  Camera camera;
  const ViewParams& v = job.view;
  camera.eye = v.eye;
  camera.forward = (v.target - v.eye).Normalize();
  if (camera.forward.Length() == 0.0f) camera.forward = Point3(0, 1, 0);
  Point3 up = v.up.Normalize();
  // An up vector within about 2.6 degrees of the view line gives no dependable cross product, so Y
  // stands in for it, and X when the view itself runs along Y.
  if (std::fabs(DotProd(up, camera.forward)) > 0.999f) up = Point3(0, 1, 0);
  if (std::fabs(DotProd(up, camera.forward)) > 0.999f) up = Point3(1, 0, 0);
  camera.right = CrossProd(camera.forward, up).Normalize();
  camera.up = CrossProd(camera.right, camera.forward);
  camera.parallel = v.projType == PROJ_PARALLEL;
  camera.halfWidth = camera.parallel ? v.width * 0.5f : std::tan(v.fov * 0.5f);
  const float aspect =
      static_cast<float>(job.imageWidth) * job.pixelAspect / static_cast<float>(job.imageHeight);
  camera.halfHeight = camera.halfWidth / aspect;
  return camera;
}

struct Sample {
  BMM_Color_fl colour;
  BMM_Color_fl diffuse;
  float depth = kBackgroundDepth;
};

// `sx` and `sy` run from -1 to 1 over the whole image, right and up being positive. A perspective
// ray fans out from the eye; a parallel one keeps the view direction and shifts its origin across
// the view plane.
Sample shade(const World& world, const Camera& camera, float sx, float sy) {
  Point3 origin = camera.eye;
  Point3 dir;
  if (camera.parallel) {
    origin =
        camera.eye + camera.right * (sx * camera.halfWidth) + camera.up * (sy * camera.halfHeight);
    dir = camera.forward;
  } else {
    dir = (camera.forward + camera.right * (sx * camera.halfWidth) +
           camera.up * (sy * camera.halfHeight))
              .Normalize();
  }
  Sample sample;
  Hit hit;
  if (!world.trace(origin, dir, 1.0e30f, hit)) {
    // Alpha 0 marks a miss, which element_pixel() relies on; the depth keeps its far background
    // value.
    sample.colour = {world.background.x, world.background.y, world.background.z, 0.0f};
    return sample;
  }
  const Point3 point = origin + dir * hit.distance;
  const Point3& base = hit.primitive->colour;
  Point3 light_sum(world.ambient, world.ambient, world.ambient);
  for (const Light& light : world.lights) {
    const Point3 to_light = light.position - point;
    const float distance = to_light.Length();
    const Point3 l = to_light * (1.0f / distance);
    const float lambert = DotProd(hit.normal, l);
    if (lambert <= 0.0f) continue;
    Hit blocker;
    // The start is lifted off the surface so that the surface does not shadow itself, and the
    // trace ends at the light so that objects beyond it cast no shadow.
    if (light.castShadows && world.trace(point + hit.normal * kEpsilon, l, distance, blocker)) {
      continue;
    }
    light_sum = light_sum + light.colour * lambert;
  }
  sample.colour = {base.x * light_sum.x, base.y * light_sum.y, base.z * light_sum.z, 1.0f};
  sample.diffuse = {base.x, base.y, base.z, 1.0f};
  // A perspective hit is measured along the view axis, not along the slanted ray: 100 units at a
  // cosine of 0.8 store a depth of 80.
  sample.depth = camera.parallel ? hit.distance : hit.distance * DotProd(dir, camera.forward);
  return sample;
}

BMM_Color_fl element_pixel(const RenderElement& element, const Sample& s) {
  if (element.classId == Z_ELEMENT_CLASS_ID) {
    if (s.colour.a == 0.0f) return {0.0f, 0.0f, 0.0f, 0.0f};
    const float span = element.zMax - element.zMin;
    // Near is white: with zMin 0 and zMax 500 a depth of 125 gives 0.75. An empty or reversed
    // range gives black.
    float v = span > 0.0f ? 1.0f - (s.depth - element.zMin) / span : 0.0f;
    v = std::clamp(v, 0.0f, 1.0f);
    return {v, v, v, 1.0f};
  }
  if (element.classId == DIFFUSE_ELEMENT_CLASS_ID) return s.diffuse;
  const float a = s.colour.a;
  return {a, a, a, 1.0f};
}

// One render thread's room for a row.
struct RowBuffers {
  explicit RowBuffers(int width)
      : colours(static_cast<std::size_t>(std::max(0, width))),
        extra(colours.size()),
        samples(colours.size()) {}

  std::vector<BMM_Color_fl> colours;
  std::vector<BMM_Color_fl> extra;
  std::vector<Sample> samples;
};

// Draws row `y` of the job's area: the bitmap's pixels, its Z channel when it has one, and the
// row of every element bitmap that reaches it.
void render_row(const RenderJob& job, const World& world, const Camera& camera, int y,
                RowBuffers& row) {
  const Box2& area = job.area;
  // Half a pixel moves the sample to the pixel's centre, the offset places a crop within the whole
  // image, and the sign flips because rows count downwards: row 0 of 480 gives about 0.999.
  const float sy = 1.0f - 2.0f * (static_cast<float>(y + job.offsetY) + 0.5f) /
                              static_cast<float>(job.imageHeight);
  for (int x = area.left; x < area.right; ++x) {
    const float sx =
        2.0f * (static_cast<float>(x + job.offsetX) + 0.5f) / static_cast<float>(job.imageWidth) -
        1.0f;
    Sample& s = row.samples[static_cast<std::size_t>(x - area.left)];
    s = job.black ? Sample{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, kBackgroundDepth}
                  : shade(world, camera, sx, sy);
    row.colours[static_cast<std::size_t>(x - area.left)] = s.colour;
  }
  job.bitmap->PutPixels(area.left, y, area.w(), row.colours.data());
  if (float* z = z_channel(*job.bitmap)) {
    for (int x = area.left; x < area.right; ++x) {
      z[static_cast<std::size_t>(y) * static_cast<std::size_t>(job.bitmap->Width()) +
        static_cast<std::size_t>(x)] = row.samples[static_cast<std::size_t>(x - area.left)].depth;
    }
  }
  for (RenderElement* element : job.elements) {
    Bitmap* target = element->holder.bm;
    if (y >= target->Height()) continue;
    const int count = std::min(area.right, target->Width()) - area.left;
    if (count <= 0) continue;
    for (int i = 0; i < count; ++i) {
      // A black frame is black in every element too, alpha included.
      row.extra[static_cast<std::size_t>(i)] =
          job.black ? BMM_Color_fl{0.0f, 0.0f, 0.0f, 1.0f}
                    : element_pixel(*element, row.samples[static_cast<std::size_t>(i)]);
    }
    target->PutPixels(area.left, y, count, row.extra.data());
  }
}

// A thread for every core the process may run on, and at least two, so that progress always
// comes from more than one thread.
std::atomic<bool> render_threads_started{false};

RenderThreads& render_threads() {
  static RenderThreads threads(std::max(platform::available_processors(), 2u));
  render_threads_started = true;
  return threads;
}

}  // namespace

void stop_render_threads() {
  // Asks the flag first, since calling render_threads() would otherwise start the threads merely
  // to stop them.
  if (render_threads_started) render_threads().stop();
}

bool RaycastRenderer::HasRequirement(Requirement requirement) {
  return scene_.requirements.contains(static_cast<int>(requirement));
}

IRenderElement* RaycastRenderer::GetRenderElement(int index) {
  if (index < 0 || index >= NumRenderElements()) return nullptr;
  return scene_.elements[static_cast<std::size_t>(index)].get();
}

int RaycastRenderer::Render(const RenderJob& job) {
  World world;
  world.background = scene_.background;
  world.ambient = scene_.ambient;
  const Camera camera = make_camera(job);
  RendProgressCallback* progress = job.progress;
  std::atomic<bool> stopped{false};
  std::exception_ptr failure;
  std::mutex failure_lock;
  // Pool tasks must not throw, so the first exception is held here and rethrown on the calling
  // thread once the runs have ended; later ones are dropped.
  auto guarded = [&](auto&& work) {
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      stopped = true;
    }
  };

  // Scene preparation runs on a render thread, as a renderer's would, not the caller's.
  RenderThreads& threads = render_threads();
  threads.run(1, [&] {
    guarded([&] {
      if (progress) progress->SetTitle(L"Preparing lights");
      collect(*scene_.root, job.time, world);
      const int lights = static_cast<int>(world.lights.size());
      for (int i = 0; i < lights && progress; ++i) {
        if (progress->Progress(i + 1, lights) == RENDPROG_ABORT) stopped = true;
      }
      if (progress) progress->SetTitle(L"Rendering image...");
    });
  });

  const Box2 area = job.area;
  const int rows = std::max(0, area.h());
  std::atomic<int> next_row{area.top};
  std::atomic<int> rows_done{0};
  auto work = [&] {
    guarded([&] {
      RowBuffers row(area.w());
      // Each increment hands out a row number once. A number past the bottom is claimed and
      // dropped, which ends that run's loop.
      for (int y = next_row++; y < area.bottom && !stopped; y = next_row++) {
        render_row(job, world, camera, y, row);
        const int done = ++rows_done;
        if (done % 16 == 0) redraw_frame_buffer(*job.bitmap);
        if (progress && progress->Progress(done, rows) == RENDPROG_ABORT) stopped = true;
      }
    });
  };
  if (!stopped) threads.run(threads.size(), work);
  // Shows the rows finished since the last periodic redraw, also after a stop.
  redraw_frame_buffer(*job.bitmap);
  // A failure also sets `stopped`, so it has to be rethrown before the result is chosen, or it
  // would pass for a stop request.
  if (failure) std::rethrow_exception(failure);
  return stopped ? 0 : 1;
}

}  // namespace brimvault::host
