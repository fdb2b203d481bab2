// Scene objects: nodes, the objects they evaluate to, cameras and their multipass effects.
// Errors: lookups that find nothing return null; nothing here throws.
#pragma once

#include "host/sdk/geometry.h"
#include "host/sdk/maxtypes.h"
#include "host/sdk/wintypes.h"

class Bitmap;
class INode;
struct ViewParams;

/// A super class id: the family of an object.
using SClass_ID = ULONG;

inline constexpr SClass_ID GEOMOBJECT_CLASS_ID = 0x10;
inline constexpr SClass_ID CAMERA_CLASS_ID = 0x20;
inline constexpr SClass_ID LIGHT_CLASS_ID = 0x30;
inline constexpr SClass_ID HELPER_CLASS_ID = 0x70;

/// Class ids of the host's own objects.
inline constexpr Class_ID FREE_CAMERA_CLASS_ID{0x00001001, 0};
inline constexpr Class_ID TARGET_CAMERA_CLASS_ID{0x00001002, 0};
inline constexpr Class_ID OMNI_LIGHT_CLASS_ID{0x00001011, 0};
inline constexpr Class_ID SPHERE_CLASS_ID{0x00000011, 0};
inline constexpr Class_ID BOX_CLASS_ID{0x00000010, 0};
inline constexpr Class_ID PLANE_CLASS_ID{0x81f1dfc, 0x77566f65};
inline constexpr Class_ID GROUP_HEAD_CLASS_ID{0x00000020, 0x00000001};
/// The depth-of-field and motion-blur multipass effects.
inline constexpr Class_ID DOF_EFFECT_CLASS_ID{0xd481518, 0x687d7c99};
inline constexpr Class_ID MOTION_BLUR_EFFECT_CLASS_ID{0xd481519, 0x687d7c99};

/// Anything a node can evaluate to.
class Object {
 public:
  virtual ~Object() = default;
  virtual SClass_ID SuperClassID() = 0;
  virtual Class_ID ClassID() = 0;
};

/// A camera effect that builds one frame from several renders.
class IMultiPassCameraEffect {
 public:
  virtual Class_ID ClassID() = 0;
  /// The number of passes a frame at `t` takes.
  virtual int GetTotalPasses(TimeValue t) = 0;
  /// Prepares pass `passNum` (from 0): returns the view to render it with (owned by the effect,
  /// valid until the next Apply) and may move `time` to the time to render it at.
  virtual ViewParams* Apply(INode* cameraNode, class CameraObject* cameraObject, int passNum,
                            TimeValue& time) = 0;
  /// Adds pass `passNum` of `source` into `destination` so that after pass n the destination
  /// holds the average of passes 0..n; sizes must match (otherwise nothing happens).
  virtual void AccumulateBitmap(Bitmap* destination, Bitmap* source, int passNum,
                                TimeValue time) = 0;
  /// Ends the frame's passes.
  virtual void PostRender() = 0;

 protected:
  virtual ~IMultiPassCameraEffect() = default;
};

/// A camera.
class CameraObject : public Object {
 public:
  /// The horizontal field of view in radians.
  virtual float GetFOV(TimeValue t) = 0;
  /// Whether the multipass effect is on at `t`; narrows `valid` to the time the answer holds.
  virtual BOOL GetMultiPassEffectEnabled(TimeValue t, Interval& valid) = 0;
  /// The camera's multipass effect, or null when it has none.
  virtual IMultiPassCameraEffect* GetIMultiPassCameraEffect() = 0;
};

/// The result of evaluating a node: the object it is at that time.
struct ObjectState {
  Object* obj = nullptr;
};

/// A scene node.
class INode {
 public:
  virtual const MCHAR* GetName() = 0;
  virtual int NumberOfChildren() = 0;
  /// Child `i`, or null outside 0..NumberOfChildren()-1.
  virtual INode* GetChildNode(int i) = 0;
  /// The parent, or null for the root.
  virtual INode* GetParentNode() = 0;
  virtual BOOL IsGroupHead() = 0;
  /// The world-space object at `t` (obj is null only for the root).
  virtual const ObjectState& EvalWorldState(TimeValue t, BOOL evalHidden = TRUE) = 0;

 protected:
  virtual ~INode() = default;
};
