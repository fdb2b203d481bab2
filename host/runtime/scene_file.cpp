// Reading scene files: JSON with the marker key, described field by field in docs/host.md.
#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "host/runtime/scene_file.h"
#include "host/runtime/text.h"

namespace brimvault::host {

namespace {

using json = nlohmann::json;

// Deeper trees overflow the stack of the readers and renderers that walk them.
constexpr int kMaxNodeDepth = 1000;
constexpr int kMaxPasses = 1000;
constexpr int kMaxTicksPerFrame = 4800;
constexpr std::int64_t kMaxDelayMs = 3600000;

// Builds every error this reader raises itself, such as "scene: node(Cam).fov: wrong type". It
// never returns, which lets a function with a result, such as class_word, end in a call to it.
[[noreturn]] void fail(const std::string& where, const std::string& cause) {
  throw std::invalid_argument("scene: " + where + ": " + cause);
}

// The size is checked before the elements are, so the three indexed reads below always find a
// value. A list of two or four numbers is refused, not padded or cut.
Point3 point(const json& value, const std::string& where) {
  if (!value.is_array() || value.size() != 3) fail(where, "expected three numbers");
  for (const json& v : value) {
    if (!v.is_number()) fail(where, "expected three numbers");
  }
  return {value[0].get<float>(), value[1].get<float>(), value[2].get<float>()};
}

std::uint32_t class_word(const json& value, const std::string& where) {
  if (value.is_number_unsigned()) return value.get<std::uint32_t>();
  if (value.is_string()) {
    try {
      // Base 0 lets the prefix choose the radix: "0x10" gives 16 and "10" gives 10. Text that
      // stoul cannot read throws, and the empty handler lets control fall to the common error
      // below.
      return static_cast<std::uint32_t>(std::stoul(value.get<std::string>(), nullptr, 0));
    } catch (const std::exception&) {
    }
  }
  // Reached by unreadable text and by every other kind of value, negative and fractional numbers
  // included.
  fail(where, "expected a number or a \"0x...\" text");
}

Class_ID class_id(const json& value, const std::string& where) {
  if (!value.is_array() || value.size() != 2) fail(where, "expected two words");
  return {class_word(value[0], where), class_word(value[1], where)};
}

// Reads an optional field. Only a missing key gives the fallback: a key that is present with a
// value of the wrong kind, such as null for a float, is an error that names the field. On a value
// that is not an object, find returns end(), so the fallback is used there too.
template <typename T>
T get_or(const json& object, const char* key, T fallback, const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  try {
    return found->get<T>();
  } catch (const json::exception&) {
    fail(where + "." + key, "wrong type");
  }
}

// An integer field within [low, high]; JSON's integers are wider than the fields that take them,
// and a silent wrap (4294967297 read as 1) would hide the author's mistake.
template <typename T>
T int_or(const json& object, const char* key, T fallback, std::int64_t low, std::int64_t high,
         const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  // The signedness is settled before any comparison, because a large unsigned value read as signed
  // would turn negative: 18446744073709551615 would become -1 and pass a low of -1. The cast of
  // low to unsigned is reached only when low is above 0. Fractional numbers such as 2.0 fail the
  // first test.
  const bool fits =
      found->is_number_integer() &&
      (found->is_number_unsigned()
           // JSON reads every number of 0 and up as unsigned: 0 is below a low of 1.
           ? (low <= 0 || found->get<std::uint64_t>() >= static_cast<std::uint64_t>(low)) &&
                 found->get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
           : found->get<std::int64_t>() >= low && found->get<std::int64_t>() <= high);
  if (!fits) {
    fail(where + "." + key,
         "expected an integer from " + std::to_string(low) + " to " + std::to_string(high));
  }
  // The value is now known to be at most high, itself a signed 64-bit number, so reading it as
  // signed loses nothing.
  return static_cast<T>(found->get<std::int64_t>());
}

// A list field by reference: copying a json value recurses through all its depth.
const json& list_or_empty(const json& object, const char* key, const std::string& where) {
  // Static, so that the reference returned for a missing key stays valid after the call. In the
  // other case the reference points into the caller's document, which must outlive its use.
  static const json empty = json::array();
  const auto found = object.find(key);
  if (found == object.end()) return empty;
  if (!found->is_array()) fail(where + "." + key, "expected a list");
  return *found;
}

std::wstring text_or(const json& object, const char* key, const std::wstring& fallback,
                     const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (!found->is_string()) fail(where + "." + key, "expected a text");
  // JSON text is UTF-8, while the scene holds wide text; the fallback is wide already and skips
  // the conversion.
  return widen(found->get<std::string>());
}

Fault fault_or(const json& object, const char* key, const std::string& where) {
  // A missing key is looked up as "none", the same as a file that spells it out.
  const std::string name = get_or<std::string>(object, key, "none", where);
  try {
    return fault_from_name(name);
  } catch (const std::invalid_argument&) {
    // Replaces the lookup's own error with one that tells which field held the bad name.
    fail(where + "." + key, "unknown fault '" + name + "'");
  }
}

// Fills one track from either the "keys" list or the plain field named by key. read_node calls it
// once for "position" and once for "target" over the same list, so one entry may carry both or
// just one of them.
void read_track(const json& fields, const char* key, Track& track, const std::string& where) {
  bool keyed = false;
  if (const auto keys = fields.find("keys"); keys != fields.end()) {
    if (!keys->is_array()) fail(where + ".keys", "expected a list");
    for (const json& k : *keys) {
      if (!k.is_object() || !k.contains("frame")) fail(where + ".keys", "each key needs a frame");
      if (k.contains(key)) {
        // The frame is read without a wrapper: a wrong type here throws a json exception, which
        // parse_scene turns into the reader's usual error.
        track.add(k["frame"].get<double>(), point(k[key], where + ".keys." + key));
        keyed = true;
      }
    }
  }
  // A plain field counts only when no entry of the list had this key. With keys that hold only
  // "position", the target still comes from the plain "target" field, or from a default point if
  // that is missing too.
  if (!keyed) {
    track = Track(fields.contains(key) ? point(fields[key], where + "." + key) : Point3{});
  }
}

// Reads the camera's multipass settings over the defaults that a new MultipassEffect brings, so
// each missing field keeps the effect's own value.
std::unique_ptr<MultipassEffect> read_effect(const json& fields, const std::string& where) {
  auto effect = std::make_unique<MultipassEffect>();
  const std::string kind = get_or<std::string>(fields, "type", "depthOfField", where);
  if (kind == "motionBlur") {
    effect->classId = MOTION_BLUR_EFFECT_CLASS_ID;
  } else if (kind != "depthOfField") {
    fail(where + ".type", "unknown effect '" + kind + "'");
  }
  // Comes after the type so that an explicit class id wins over the one the type chose. The
  // contains test is needed as well: indexing a const json object with a missing key is undefined.
  if (fields.contains("classId")) effect->classId = class_id(fields["classId"], where + ".classId");
  // The lower bound is negative, so counts from -1000 to 1000 are let through as written.
  effect->passes = int_or<int>(fields, "passes", effect->passes, -kMaxPasses, kMaxPasses, where);
  effect->aperture = get_or<float>(fields, "aperture", effect->aperture, where);
  effect->shutter = get_or<float>(fields, "shutter", effect->shutter, where);
  return effect;
}

// Builds a node and, by recursion, its whole subtree. The caller owns the result; if any
// descendant is malformed, the exception frees the part built so far.
std::unique_ptr<Node> read_node(const json& fields, const std::string& where, int depth) {
  // Top nodes come in at depth 1, so a chain of 1000 is accepted and the 1001st level is refused
  // before anything is built for it. This also bounds the recursion of this function and of
  // find_node.
  if (depth > kMaxNodeDepth) {
    fail("file", "nodes nested deeper than " + std::to_string(kMaxNodeDepth));
  }
  if (!fields.is_object()) fail(where, "expected an object");
  auto node = std::make_unique<Node>();
  // The name is read first because the later messages for this node are labelled with it; until
  // then only the parent's label is at hand.
  node->name = text_or(fields, "name", L"", where);
  // Named by the node alone: a path through every ancestor would grow with the square of the
  // depth.
  const std::string here = "node(" + narrow(node->name) + ")";
  const std::string type = get_or<std::string>(fields, "type", "dummy", here);
  read_track(fields, "position", node->position, here);
  read_track(fields, "target", node->target, here);
  const Point3 grey{0.8f, 0.8f, 0.8f};
  if (type == "sphere" || type == "box" || type == "plane") {
    auto geom = std::make_unique<GeomObject>();
    geom->shape = type == "sphere" ? Shape::sphere : type == "box" ? Shape::box : Shape::plane;
    geom->colour = fields.contains("color") ? point(fields["color"], here + ".color") : grey;
    geom->radius = get_or<float>(fields, "radius", geom->radius, here);
    // The file gives full edge lengths and the object stores half of them: a size of [2, 4, 6]
    // becomes [1, 2, 3].
    if (fields.contains("size")) geom->halfSize = point(fields["size"], here + ".size") * 0.5f;
    if (fields.contains("normal")) geom->normal = point(fields["normal"], here + ".normal");
    node->object = std::move(geom);
  } else if (type == "light") {
    auto light = std::make_unique<LightObject>();
    if (fields.contains("color")) light->colour = point(fields["color"], here + ".color");
    light->intensity = get_or<float>(fields, "intensity", light->intensity, here);
    light->castShadows = get_or<bool>(fields, "shadows", light->castShadows, here);
    node->object = std::move(light);
  } else if (type == "camera") {
    auto camera = std::make_unique<CameraObj>();
    if (fields.contains("classId"))
      camera->classId = class_id(fields["classId"], here + ".classId");
    // The file gives degrees and the camera takes radians: the default of 45 becomes about 0.785.
    camera->fov = get_or<float>(fields, "fov", 45.0f, here) * 3.14159265f / 180.0f;
    if (const auto mp = fields.find("multipass"); mp != fields.end()) {
      if (!mp->is_object()) fail(here + ".multipass", "expected an object");
      // Writing a "multipass" object is enough to turn the effect on; "enabled": false keeps its
      // settings but leaves it off.
      camera->effectEnabled = get_or<bool>(*mp, "enabled", true, here + ".multipass");
      camera->effect = read_effect(*mp, here + ".multipass");
    }
    node->object = std::move(camera);
  } else if (type == "group") {
    node->groupHead = true;
    node->object = std::make_unique<HelperObject>();
  } else if (type == "dummy") {
    node->object = std::make_unique<HelperObject>();
  } else {
    fail(here + ".type", "unknown node type '" + type + "'");
  }
  // Children are read for every node type, so a light or a camera can be a parent as well as a
  // group.
  if (const auto children = fields.find("children"); children != fields.end()) {
    if (!children->is_array()) fail(here + ".children", "expected a list");
    for (const json& child : *children) {
      // The child's own subtree is complete before it is attached, and ownership passes to this
      // node.
      node->add_child(read_node(child, here + ".children", depth + 1));
    }
  }
  return node;
}

void read_render(const json& fields, Scene& scene) {
  const std::string where = "render";
  // The upper limit of 65535 is the largest value a WORD holds, so the casts for the output bitmap
  // below cannot cut the size.
  scene.width = int_or<int>(fields, "width", scene.width, 1, 65535, where);
  scene.height = int_or<int>(fields, "height", scene.height, 1, 65535, where);
  scene.aspect = get_or<float>(fields, "pixelAspect", scene.aspect, where);
  scene.output.SetWidth(static_cast<WORD>(scene.width));
  scene.output.SetHeight(static_cast<WORD>(scene.height));
  scene.output.SetAspect(scene.aspect);
  scene.output.SetName(text_or(fields, "output", L"", where).c_str());
  // Must follow SetName: without a "saveFile" field, the frame is saved exactly when an output
  // name was given. An explicit true or false overrides that.
  scene.saveFile =
      get_or<bool>(fields, "saveFile", !std::wstring(scene.output.Name()).empty(), where);
  scene.skipExisting = get_or<bool>(fields, "skipExisting", false, where);
  scene.useActiveView = get_or<bool>(fields, "useActiveView", true, where);
  scene.lockedView = int_or<int>(fields, "lockedView", 0, INT_MIN, INT_MAX, where);
  for (const std::string& ext : get_or<std::vector<std::string>>(fields, "splitAlpha", {}, where)) {
    // Extensions are folded to lower case on the way in, so "PNG" and "png" end up as the same
    // entry.
    scene.splitAlpha.insert(ascii_lower(widen(ext)));
  }
}

void read_renderer(const json& fields, Scene& scene) {
  const std::string where = "renderer";
  if (fields.contains("classId"))
    scene.rendererClass = class_id(fields["classId"], where + ".classId");
  for (const json& r : list_or_empty(fields, "requirements", where)) {
    // Both tests are needed: 18446744073709551615 reads as -1 when taken as signed and would pass
    // the first two comparisons, so unsigned values are compared again in their own type.
    if (!r.is_number_integer() || r.get<std::int64_t>() < INT_MIN ||
        r.get<std::int64_t>() > INT_MAX ||
        (r.is_number_unsigned() && r.get<std::uint64_t>() > INT_MAX)) {
      fail(where + ".requirements", "expected integers");
    }
    scene.requirements.insert(r.get<int>());
  }
  scene.elementsActive = get_or<bool>(fields, "elementsActive", true, where);
  // One field carries three kinds of answer: "ok", "refuse", or the name of a fault. Any other
  // word is handed to fault_or, which reads the same key again and rejects names it does not know.
  const std::string open = get_or<std::string>(fields, "open", "ok", where);
  if (open == "refuse") {
    scene.openRefuses = true;
  } else if (open != "ok") {
    scene.openFault = fault_or(fields, "open", where);
  }
  scene.closeFault = fault_or(fields, "close", where);
  scene.faultMessage = text_or(fields, "faultMessage", scene.faultMessage, where);
  for (const json& e : list_or_empty(fields, "elements", where)) {
    auto element = std::make_unique<RenderElement>();
    // An element without a type gets empty text here and is refused below, so the type is in
    // effect required.
    const std::string type = get_or<std::string>(e, "type", "", where + ".elements");
    if (type == "alpha") {
      element->classId = ALPHA_ELEMENT_CLASS_ID;
    } else if (type == "zDepth") {
      element->classId = Z_ELEMENT_CLASS_ID;
    } else if (type == "diffuse") {
      element->classId = DIFFUSE_ELEMENT_CLASS_ID;
    } else {
      fail(where + ".elements.type", "unknown element '" + type + "'");
    }
    // An unnamed element is called after its type, for example "zDepth".
    element->name = text_or(e, "name", widen(type), where + ".elements");
    element->enabled = get_or<bool>(e, "enabled", true, where + ".elements");
    element->zMin = get_or<float>(e, "zMin", element->zMin, where + ".elements");
    element->zMax = get_or<float>(e, "zMax", element->zMax, where + ".elements");
    element->holder.bi.SetName(text_or(e, "output", L"", where + ".elements").c_str());
    scene.elements.push_back(std::move(element));
  }
}

// Searches depth first, a parent before its children and children in file order, so the first of
// several nodes with the same name wins. The match goes by name alone, whatever object the node
// holds. The result is a plain pointer into the tree, which keeps ownership.
Node* find_node(Node& node, const std::wstring& name) {
  // The scene's root has no parent and is passed over, so a view can only name a node that came
  // from the file.
  if (node.name == name && node.parent) return &node;
  for (auto& child : node.children) {
    if (Node* found = find_node(*child, name)) return found;
  }
  return nullptr;
}

// Needs the nodes to be in the tree already, since cameras are looked up by name, and needs an
// empty view list, since ids and error labels are taken from its current size.
void read_views(const json& list, Scene& scene) {
  for (const json& v : list) {
    const std::string where = "views[" + std::to_string(scene.views.size()) + "]";
    auto view = std::make_unique<View>();
    // The id equals the view's position in the list, counted from 0.
    view->id = static_cast<int>(scene.views.size());
    if (v.contains("camera")) {
      const std::wstring name = text_or(v, "camera", L"", where);
      view->camera = find_node(*scene.root, name);
      if (!view->camera) fail(where + ".camera", "no node named '" + narrow(name) + "'");
    } else {
      // Without a "camera", the view is free standing and described by its own fields; with one,
      // these fields are not read.
      const std::string type = get_or<std::string>(v, "type", "perspective", where);
      if (type != "perspective" && type != "parallel") fail(where + ".type", "unknown view type");
      view->params.projType = type == "parallel" ? PROJ_PARALLEL : PROJ_PERSPECTIVE;
      if (v.contains("eye")) view->params.eye = point(v["eye"], where + ".eye");
      if (v.contains("target")) view->params.target = point(v["target"], where + ".target");
      if (v.contains("up")) view->params.up = point(v["up"], where + ".up");
      view->params.fov = get_or<float>(v, "fov", 45.0f, where) * 3.14159265f / 180.0f;
      view->params.width = get_or<float>(v, "width", view->params.width, where);
    }
    scene.views.push_back(std::move(view));
  }
}

void read_frames(const json& list, Scene& scene) {
  for (const json& f : list) {
    const std::string where = "frames";
    if (!f.is_object() || !f.contains("frame")) fail(where, "each entry needs a frame");
    Injection injection;
    const std::string action = get_or<std::string>(f, "do", "", where);
    if (action == "fail") {
      injection.kind = Injection::Kind::fail;
    } else if (action == "black") {
      injection.kind = Injection::Kind::black;
    } else if (action == "delay") {
      injection.kind = Injection::Kind::delay;
      injection.milliseconds =
          int_or<std::uint32_t>(f, "milliseconds", 1000, 0, kMaxDelayMs, where);
    } else {
      injection.kind = Injection::Kind::fault;
      // Any word other than the three above must be a fault name. A missing "do" is looked up as
      // "none", and an entry that amounts to no fault is refused.
      injection.fault = fault_or(f, "do", where);
      if (injection.fault == Fault::none) fail(where + ".do", "nothing to do");
    }
    injection.message = text_or(f, "message", L"injected render fault", where);
    injection.once = text_or(f, "once", L"", where);
    // Plain assignment: a later entry for the same frame replaces the earlier one. Negative frames
    // are accepted.
    scene.injections[int_or<int>(f, "frame", 0, INT_MIN, INT_MAX, where)] = injection;
  }
}

// Fills the caller's structure, not the scene. parse_scene runs it last, so a file that fails in
// an earlier section leaves the structure untouched.
void read_load(const json& fields, LoadProblems& problems) {
  const std::string where = "load";
  const std::string result = get_or<std::string>(fields, "result", "ok", where);
  if (result != "ok" && result != "fail") fail(where + ".result", "expected ok or fail");
  problems.fail = result == "fail";
  problems.fault = fault_or(fields, "fault", where);
  problems.faultMessage = text_or(fields, "faultMessage", problems.faultMessage, where);
  const std::pair<const char*, DWORD> lists[] = {
      {"missingExternalFiles", TYPE_MISSING_EXTERNAL_FILES},
      {"missingDlls", TYPE_MISSING_DLL_FILES},
      {"missingXrefs", TYPE_MISSING_XREF_FILES},
      {"missingUvws", TYPE_MISSING_UVWS},
  };
  for (const auto& [key, type] : lists) {
    for (const std::string& name : get_or<std::vector<std::string>>(fields, key, {}, where)) {
      // The entry for a type is created by its first name, so a type with a missing or empty list
      // adds no key to the map.
      problems.missing[type].push_back(widen(name));
    }
  }
}

}  // namespace

std::unique_ptr<Scene> parse_scene(const std::string& document, LoadProblems& problems) {
  // Parsing with exceptions off returns a discarded value for bad syntax, which the next line
  // reports together with valid JSON that is not an object.
  const json root = json::parse(document, nullptr, false);
  if (root.is_discarded() || !root.is_object()) fail("file", "not a JSON object");
  if (!root.contains(kSceneMarker)) fail("file", std::string("no \"") + kSceneMarker + "\" marker");
  try {
    auto scene = std::make_unique<Scene>();
    scene->ticksPerFrame = int_or<int>(root, "ticksPerFrame", 160, 1, kMaxTicksPerFrame, "file");
    // The frame's time in ticks must fit the host's time type.
    const int frame_limit = INT_MAX / scene->ticksPerFrame;
    // With the default 160 ticks the limit is 2147483647 / 160 = 13421772 frames, and the product
    // 2147483520 still fits an int. ticksPerFrame must therefore be read before the frame.
    scene->time =
        int_or<int>(root, "frame", 0, -frame_limit, frame_limit, "file") * scene->ticksPerFrame;
    // Comes before the views, whose cameras are searched for in this tree.
    for (const json& n : list_or_empty(root, "nodes", "file")) {
      scene->root->add_child(read_node(n, "nodes", 1));
    }
    if (root.contains("render")) read_render(root["render"], *scene);
    if (root.contains("renderer")) read_renderer(root["renderer"], *scene);
    if (const auto env = root.find("environment"); env != root.end()) {
      if (env->contains("background"))
        scene->background = point((*env)["background"], "environment.background");
      scene->ambient = get_or<float>(*env, "ambient", scene->ambient, "environment");
    }
    if (const auto gamma = root.find("gamma"); gamma != root.end()) {
      // The presence of the section is what counts: even an empty "gamma" object marks the scene
      // as setting gamma, with gamma enabled.
      scene->setsGamma = true;
      scene->gammaEnabled = get_or<bool>(*gamma, "enabled", true, "gamma");
      scene->gammaIn = get_or<float>(*gamma, "fileIn", scene->gammaIn, "gamma");
      scene->gammaOut = get_or<float>(*gamma, "fileOut", scene->gammaOut, "gamma");
    }
    // A missing or empty list keeps the views the new Scene came with. Otherwise those are dropped
    // first, so that ids start again at 0.
    if (const auto views = root.find("views"); views != root.end() && !views->empty()) {
      scene->views.clear();
      read_views(*views, *scene);
    }
    // The whole int range is let through here so that a bad index gets the "no such view" message
    // below. The check has to wait until the views are final.
    scene->activeView = int_or<int>(root, "activeView", 0, INT_MIN, INT_MAX, "file");
    if (scene->activeView < 0 || scene->activeView >= static_cast<int>(scene->views.size())) {
      fail("activeView", "no such view");
    }
    read_frames(list_or_empty(root, "frames", "file"), *scene);
    if (root.contains("load")) read_load(root["load"], problems);
    return scene;
  } catch (const json::exception& error) {
    // Catches what the unwrapped reads throw, so that callers see one exception type for a
    // malformed file. Errors raised by fail are not json exceptions and pass through unchanged.
    fail("file", error.what());
  }
}

}  // namespace brimvault::host
