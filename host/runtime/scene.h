// The scene document of the stand-in host: nodes with keyed positions, the objects they evaluate to
// (geometry, lights, cameras with multipass effects, group heads), the viewports, the render
// settings and elements, and the failures a frame is to meet. Built from a scene file by the reader
// (scene_file.h).
// Errors: lookups that find nothing return null.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/runtime/faults.h"
#include "host/sdk/max.h"

namespace brimvault::host {

/// A value keyed over frames, linear between keys and constant outside them.
class Track {
 public:
  struct Key {
    double frame = 0.0;
    Point3 value;
  };
  Track() = default;
  explicit Track(Point3 constant) { keys_.push_back({0.0, constant}); }
  void add(double frame, Point3 value);
  /// The value at `frame`; the origin for a track without keys.
  Point3 at(double frame) const;

 private:
  std::vector<Key> keys_;
};

/// The kinds of primitive the renderer traces.
enum class Shape { sphere, box, plane };

/// A primitive: a sphere (radius), an axis-aligned box (half size) or an infinite plane
/// (normal) around the node's position.
class GeomObject : public Object {
 public:
  SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
  Class_ID ClassID() override;

  Shape shape = Shape::sphere;
  Point3 colour{0.8f, 0.8f, 0.8f};
  float radius = 10.0f;
  Point3 halfSize{10.0f, 10.0f, 10.0f};
  Point3 normal{0.0f, 0.0f, 1.0f};
};

/// A point light.
class LightObject : public Object {
 public:
  SClass_ID SuperClassID() override { return LIGHT_CLASS_ID; }
  Class_ID ClassID() override { return OMNI_LIGHT_CLASS_ID; }

  Point3 colour{1.0f, 1.0f, 1.0f};
  float intensity = 1.0f;
  bool castShadows = true;
};

/// A group head or dummy.
class HelperObject : public Object {
 public:
  SClass_ID SuperClassID() override { return HELPER_CLASS_ID; }
  Class_ID ClassID() override { return GROUP_HEAD_CLASS_ID; }
};

class CameraObj;

/// A camera's multipass effect. Depth of field jitters the eye over a disc around it while the
/// target stays in focus; motion blur spreads the passes' times over the shutter. Passes are
/// averaged.
class MultipassEffect : public IMultiPassCameraEffect {
 public:
  Class_ID ClassID() override { return classId; }
  int GetTotalPasses(TimeValue) override { return passes; }
  ViewParams* Apply(INode* cameraNode, CameraObject* cameraObject, int passNum,
                    TimeValue& time) override;
  void AccumulateBitmap(Bitmap* destination, Bitmap* source, int passNum, TimeValue time) override;
  void PostRender() override;

  Class_ID classId = DOF_EFFECT_CLASS_ID;
  int passes = 4;
  float aperture = 2.0f;  ///< depth of field: radius of the eye's disc, world units
  float shutter = 0.5f;   ///< motion blur: frames covered by the passes
  int postRenders = 0;    ///< PostRender calls so far, for tests

 private:
  ViewParams passView_;
};

/// A camera; its node's position is the eye and its target track the point looked at.
class CameraObj : public CameraObject {
 public:
  SClass_ID SuperClassID() override { return CAMERA_CLASS_ID; }
  Class_ID ClassID() override { return classId; }
  float GetFOV(TimeValue) override { return fov; }
  BOOL GetMultiPassEffectEnabled(TimeValue t, Interval& valid) override;
  IMultiPassCameraEffect* GetIMultiPassCameraEffect() override { return effect.get(); }

  Class_ID classId = TARGET_CAMERA_CLASS_ID;
  float fov = 0.785398f;
  bool effectEnabled = false;
  std::unique_ptr<MultipassEffect> effect;
};

/// A scene node.
class Node : public INode {
 public:
  const MCHAR* GetName() override { return name.c_str(); }
  int NumberOfChildren() override { return static_cast<int>(children.size()); }
  INode* GetChildNode(int i) override;
  INode* GetParentNode() override { return parent; }
  BOOL IsGroupHead() override { return groupHead ? TRUE : FALSE; }
  const ObjectState& EvalWorldState(TimeValue t, BOOL evalHidden = TRUE) override;

  /// World position and target at time `t`.
  Point3 position_at(TimeValue t) const;
  Point3 target_at(TimeValue t) const;
  /// Adds a child and returns it.
  Node& add_child(std::unique_ptr<Node> child);

  std::wstring name;
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;
  std::unique_ptr<Object> object;
  Track position;
  Track target;
  bool groupHead = false;

 private:
  ObjectState state_;
};

/// The view through camera node `camera` at time `t`.
ViewParams camera_view(Node& camera, TimeValue t);

/// A viewport: through a camera node, or a free perspective or parallel view.
class View : public ViewExp {
 public:
  INode* GetViewCamera() override { return camera; }
  int GetViewID() override { return id; }
  BOOL IsPerspView() override;

  /// What the view shows at time `t`.
  ViewParams params_at(TimeValue t);

  int id = 0;
  Node* camera = nullptr;
  ViewParams params;
};

/// Frame as a fraction, for keyed values.
double frame_of(TimeValue t);

/// The class id of the renderer a scene gets when it names none.
inline constexpr Class_ID kDefaultRendererClassId{0x2d3a5e11, 0x6b0c4f27};

/// A render element of the scene.
class RenderElement : public IRenderElement {
 public:
  Class_ID ClassID() override { return classId; }
  BOOL IsEnabled() const override { return enabled ? TRUE : FALSE; }
  const MCHAR* ElementName() const override { return name.c_str(); }
  void GetPBBitmap(PBBitmap*& bitmap) const override { bitmap = &holder; }

  Class_ID classId = ALPHA_ELEMENT_CLASS_ID;
  bool enabled = true;
  std::wstring name;
  float zMin = 0.0f;    ///< Z depth: the distance shown white
  float zMax = 500.0f;  ///< Z depth: the distance shown black
  mutable PBBitmap holder;
};

/// What a scene asks of one frame's render.
struct Injection {
  enum class Kind { fail, black, delay, fault };
  Kind kind = Kind::fail;
  Fault fault = Fault::none;
  std::wstring message;
  std::uint32_t milliseconds = 0;
  /// When set, a folder made at the first render of the frame: the injection strikes only
  /// while the folder can still be made, so it happens once whatever the number of hosts.
  std::wstring once;
};

/// Everything a scene file sets.
struct Scene {
  Scene();

  std::unique_ptr<Node> root;
  std::vector<std::unique_ptr<View>> views;
  int activeView = 0;
  int ticksPerFrame = 160;
  TimeValue time = 0;

  int width = 640;
  int height = 480;
  float aspect = 1.0f;
  BitmapInfo output;
  bool saveFile = false;
  bool skipExisting = false;
  bool useActiveView = true;
  int lockedView = 0;
  std::set<std::wstring> splitAlpha;  ///< extensions, lower case with the dot

  Class_ID rendererClass = kDefaultRendererClassId;
  std::set<int> requirements;
  bool elementsActive = true;
  std::vector<std::unique_ptr<RenderElement>> elements;
  bool openRefuses = false;
  Fault openFault = Fault::none;
  Fault closeFault = Fault::none;
  std::wstring faultMessage = L"injected renderer fault";

  bool setsGamma = false;  ///< the scene carries gamma settings, applied when it loads
  bool gammaEnabled = false;
  float gammaIn = 2.2f;
  float gammaOut = 2.2f;

  Point3 background{0.05f, 0.06f, 0.09f};
  float ambient = 0.12f;
  std::map<int, Injection> injections;
};

}  // namespace brimvault::host
