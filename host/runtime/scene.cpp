/*
 * Evaluates the scene at a given time: ticks become fractional frames, tracks are interpolated at
 * those frames, and camera nodes turn the results into views. The multipass effect builds on this.
 * For each pass Apply() gives a view with the time or the eye moved, AccumulateBitmap() folds the
 * pass's image into a running average, and PostRender() clears the pass view.
 */
#include "host/runtime/scene.h"

#include <algorithm>
#include <cmath>

#include "host/runtime/bitmap_impl.h"

namespace brimvault::host {

double frame_of(TimeValue t) {
  return static_cast<double>(t) / GetTicksPerFrame();
}

void Track::add(double frame, Point3 value) {
  // Keys may be added in any order and stay sorted by frame, which at() depends on.
  const auto at = std::lower_bound(keys_.begin(), keys_.end(), frame,
                                   [](const Key& k, double f) { return k.frame < f; });
  keys_.insert(at, {frame, value});
}

Point3 Track::at(double frame) const {
  if (keys_.empty()) return {};
  if (frame <= keys_.front().frame) return keys_.front().value;
  if (frame >= keys_.back().frame) return keys_.back().value;
  const auto next = std::upper_bound(keys_.begin(), keys_.end(), frame,
                                     [](double f, const Key& k) { return f < k.frame; });
  const Key& b = *next;
  const Key& a = *(next - 1);
  // Both ends are handled above, so b lies after `frame` and a at or before it, and the divisor is
  // above zero. Keys at 10 and 20 give s = 0.25 at frame 12.5.
  const float s = static_cast<float>((frame - a.frame) / (b.frame - a.frame));
  return a.value + (b.value - a.value) * s;
}

Class_ID GeomObject::ClassID() {
  switch (shape) {
    case Shape::sphere:
      return SPHERE_CLASS_ID;
    case Shape::box:
      return BOX_CLASS_ID;
    case Shape::plane:
      return PLANE_CLASS_ID;
  }
  return SPHERE_CLASS_ID;
}

INode* Node::GetChildNode(int i) {
  if (i < 0 || i >= NumberOfChildren()) return nullptr;
  return children[static_cast<std::size_t>(i)].get();
}

const ObjectState& Node::EvalWorldState(TimeValue, BOOL) {
  // The returned state is the node's own and is refilled by each call; obj is null for a node
  // without an object.
  state_.obj = object.get();
  return state_;
}

Point3 Node::position_at(TimeValue t) const {
  return position.at(frame_of(t));
}
Point3 Node::target_at(TimeValue t) const {
  return target.at(frame_of(t));
}

Node& Node::add_child(std::unique_ptr<Node> child) {
  child->parent = this;
  children.push_back(std::move(child));
  return *children.back();
}

ViewParams camera_view(Node& camera, TimeValue t) {
  ViewParams view;
  view.eye = camera.position_at(t);
  view.target = camera.target_at(t);
  if (auto* object = dynamic_cast<CameraObject*>(camera.EvalWorldState(t).obj)) {
    view.fov = object->GetFOV(t);
  }
  return view;
}

BOOL CameraObj::GetMultiPassEffectEnabled(TimeValue, Interval& valid) {
  valid = FOREVER;
  return effectEnabled && effect ? TRUE : FALSE;
}

ViewParams* MultipassEffect::Apply(INode* cameraNode, CameraObject*, int passNum, TimeValue& time) {
  const int count = std::max(passes, 1);
  if (classId == MOTION_BLUR_EFFECT_CLASS_ID) {
    const double spread = shutter * GetTicksPerFrame();
    // Centres the passes on the given time: with shutter 0.5, 160 ticks a frame and 4 passes the
    // shifts are -30, -10, 10 and 30 ticks. The caller's `time` changes too.
    time += static_cast<TimeValue>(std::lround(spread * (passNum + 0.5) / count - spread / 2));
  }
  auto* node = dynamic_cast<Node*>(cameraNode);
  passView_ = node ? camera_view(*node, time) : ViewParams{};
  if (classId != MOTION_BLUR_EFFECT_CLASS_ID && count > 1) {
    // Points spread evenly over the aperture disc (a sunflower pattern), target in focus.
    const Point3 forward = (passView_.target - passView_.eye).Normalize();
    Point3 right = CrossProd(forward, passView_.up).Normalize();
    if (right.Length() == 0.0f) right = Point3(1, 0, 0);
    const Point3 up = CrossProd(right, forward);
    // The square root gives each pass an equal share of the disc's area; for 4 passes and aperture
    // 2 the radii run from about 0.71 to 1.87.
    const float radius = aperture * std::sqrt((passNum + 0.5f) / static_cast<float>(count));
    const float angle = 2.39996323f * static_cast<float>(passNum);
    passView_.eye =
        passView_.eye + right * (radius * std::cos(angle)) + up * (radius * std::sin(angle));
  }
  return &passView_;
}

void MultipassEffect::AccumulateBitmap(Bitmap* destination, Bitmap* source, int passNum,
                                       TimeValue) {
  if (!destination || !source || destination->Width() != source->Width() ||
      destination->Height() != source->Height()) {
    return;
  }
  const int width = source->Width();
  std::vector<BMM_Color_fl> sum(static_cast<std::size_t>(width));
  std::vector<BMM_Color_fl> add(sum.size());
  // The destination already averages passNum passes, so it is weighted by that number: pass 3
  // gives (3 * old + new) / 4, and pass 0 replaces what was there. Passes must come in order from
  // 0.
  const float keep = static_cast<float>(std::max(passNum, 0));
  const float scale = 1.0f / (keep + 1.0f);
  for (int y = 0; y < source->Height(); ++y) {
    destination->GetPixels(0, y, width, sum.data());
    source->GetPixels(0, y, width, add.data());
    for (std::size_t i = 0; i < sum.size(); ++i) {
      sum[i] = {(sum[i].r * keep + add[i].r) * scale, (sum[i].g * keep + add[i].g) * scale,
                (sum[i].b * keep + add[i].b) * scale, (sum[i].a * keep + add[i].a) * scale};
    }
    destination->PutPixels(0, y, width, sum.data());
  }
}

void MultipassEffect::PostRender() {
  passView_ = ViewParams{};
  ++postRenders;
}

BOOL View::IsPerspView() {
  return camera || params.projType == PROJ_PERSPECTIVE ? TRUE : FALSE;
}

ViewParams View::params_at(TimeValue t) {
  return camera ? camera_view(*camera, t) : params;
}

}  // namespace brimvault::host
