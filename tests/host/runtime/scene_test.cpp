// Scene files: the marker test, what a loaded scene reads back, load problems and the
// default-action service, the managers.
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "host/runtime/application.h"
#include "host/runtime/scene_file.h"
#include "host/sdk/fnpub/max_exception.h"
#include "host_fixture.h"
#include "platform/message_queue.h"

namespace brimvault::host {
namespace {

using testing::example;
using testing::TempFolder;

// Each case wraps a single IsMaxFile call in a stderr capture, so the printed text belongs to that
// path alone. failed-load.max counts as a scene here although LoadFromFile refuses it further
// down: the answer rests on the marker, not on whether a load would succeed. The length 9 given
// for binary.max covers its two control bytes and the seven letters after them.
TEST(HostSceneFile, MarkerDecidesWhatIsASceneFile) {
  TempFolder temp;
  struct Case {
    std::wstring path;
    bool scene;
    std::string why;  // the end of what the host prints for a refusal
  } cases[] = {
      {example("demo.max"), true, ""},
      {example("failed-load.max"), true, ""},
      {example("not-a-scene.max"), false, ": not a scene file: no \"brimvaultScene\" marker\n"},
      {temp.write("binary.max", std::string("\x01\x02garbage", 9)), false,
       ": not a scene file: not JSON\n"},
      {temp.file("absent.max"), false, ""},
      {temp.path().wstring(), false, ": not a regular file\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GetCOREInterface8()->IsMaxFile(c.path.c_str()), c.scene)
        << std::string(c.path.begin(), c.path.end());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Only the end is compared, because the path stands before it and the temp folder's path is
    // not fixed. An empty why matches any output, so for absent.max the returned answer is what
    // counts.
    EXPECT_TRUE(printed.ends_with(c.why)) << printed;
    // The suffix check cannot fail on an empty why, so the silence expected for an accepted scene
    // needs a check of its own.
    if (c.scene) {
      EXPECT_EQ(printed, "");
    }
  }
}

// Loads one scene and reads it back through the same interfaces a render module would use: render
// settings, nodes, then the renderer and its elements. Pointers that are dereferenced later are
// asserted first, so a missing camera or renderer ends the test instead of crashing the test
// program.
TEST(HostSceneFile, CameraSceneReadsBack) {
  Interface14* core = GetCOREInterface14();
  ASSERT_TRUE(core->LoadFromFile(example("camera-elements.max").c_str(), 14));
  // Max counts 4800 ticks to the second, so 160 ticks per frame is 30 frames a second.
  EXPECT_EQ(GetTicksPerFrame(), 160);
  EXPECT_EQ(core->GetRendWidth(), 640);
  EXPECT_EQ(core->GetRendHeight(), 360);
  // The expected value is 1.0 although 640 / 360 is about 1.78, so this getter does not give the
  // ratio of width to height.
  EXPECT_FLOAT_EQ(core->GetRendImageAspect(), 1.0f);
  EXPECT_STREQ(core->GetRendFileBI().Name(), L"C:\\brimvault\\out\\camera-elements\\beauty.exr");
  EXPECT_TRUE(core->GetRendSaveFile());
  EXPECT_FALSE(core->GetSkipRenderedFrames());
  EXPECT_TRUE(core->GetRendUseActiveView());

  INode* camera = core->GetINodeByName(L"Camera01");
  ASSERT_NE(camera, nullptr);
  // Compares node pointers: the view and the lookup by name must lead to the same INode, not to
  // two nodes that look alike.
  EXPECT_EQ(core->GetActiveViewExp().GetViewCamera(), camera);
  Object* object = camera->EvalWorldState(0).obj;
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->SuperClassID(), CAMERA_CLASS_ID);
  EXPECT_EQ(core->GetINodeByName(L"RedBall")->EvalWorldState(0).obj->SuperClassID(),
            GEOMOBJECT_CLASS_ID);
  EXPECT_EQ(core->GetINodeByName(L"KeyLight")->EvalWorldState(0).obj->SuperClassID(),
            LIGHT_CLASS_ID);
  // An unknown name gives null, so callers have to test the result before they use it.
  EXPECT_EQ(core->GetINodeByName(L"NoSuchNode"), nullptr);

  Renderer* renderer = core->GetCurrentRenderer(true);
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(renderer->ClassID(), kDefaultRendererClassId);
  IRenderElementMgr* elements = renderer->GetRenderElementMgr();
  // This has to be an assertion that stops the test, because the loop below dereferences elements
  // 0 to 2 without a null check.
  ASSERT_EQ(elements->NumRenderElements(), 3);
  EXPECT_TRUE(elements->GetElementsActive());
  const struct {
    const wchar_t* name;
    bool enabled;
    const wchar_t* output;
  } expected[] = {
      {L"Alpha", true, L"C:\\brimvault\\out\\camera-elements\\alpha.png"},
      {L"ZDepth", true, L"C:\\brimvault\\out\\camera-elements\\zdepth.tif"},
      {L"Diffuse", false, L"C:\\brimvault\\out\\camera-elements\\diffuse.png"},
  };
  // The index ties each element to its row in the table, so the elements must come back in the
  // order listed there.
  for (int i = 0; i < 3; ++i) {
    IRenderElement* element = elements->GetRenderElement(i);
    // GetPBBitmap hands the holder back through its reference argument. The holder starts as null
    // so that it never carries over from the previous element.
    PBBitmap* holder = nullptr;
    element->GetPBBitmap(holder);
    EXPECT_STREQ(element->ElementName(), expected[i].name);
    // IsEnabled gives a BOOL, where any nonzero value means true. Comparing it with FALSE turns it
    // into a bool that can be matched against the table.
    EXPECT_EQ(element->IsEnabled() != FALSE, expected[i].enabled);
    EXPECT_STREQ(holder->bi.Name(), expected[i].output);
    // After a load the holder knows its output path but has no bitmap yet, so code that reads bm
    // at this stage must expect null.
    EXPECT_EQ(holder->bm, nullptr);
  }
  // With three elements, index 3 is one past the last and gives null.
  EXPECT_EQ(elements->GetRenderElement(3), nullptr);
}

// Loads four scenes in turn into the same core. Node and view pointers are fetched again after
// every load, since each load brings in another scene and a pointer from the one before must not
// be relied on.
TEST(HostSceneFile, ViewsLockedViewAndHolderCamera) {
  Interface14* core = GetCOREInterface14();
  ASSERT_TRUE(core->LoadFromFile(example("view-only.max").c_str(), 14));
  EXPECT_EQ(core->GetNumViewports(), 2);
  // A view without a camera is a normal state: the active view reports null and is still a
  // perspective view, while the second view is not perspective.
  EXPECT_EQ(core->GetActiveViewExp().GetViewCamera(), nullptr);
  EXPECT_TRUE(core->GetActiveViewExp().IsPerspView());
  EXPECT_FALSE(core->GetViewExpByIndex(1)->IsPerspView());
  // Two viewports have the indices 0 and 1, so 2 is the first index out of range and gives null.
  EXPECT_EQ(core->GetViewExpByIndex(2), nullptr);

  ASSERT_TRUE(core->LoadFromFile(example("locked-viewport.max").c_str(), 14));
  // A locked view switches the use of the active view off, and the render view index then says
  // which viewport to render. Here that is viewport 1, which looks through Camera01.
  EXPECT_FALSE(core->GetRendUseActiveView());
  EXPECT_EQ(core->GetRendViewIndex(), 1);
  EXPECT_EQ(core->GetViewExpByIndex(1)->GetViewCamera(), core->GetINodeByName(L"Camera01"));

  ASSERT_TRUE(core->LoadFromFile(example("holder-camera.max").c_str(), 14));
  EXPECT_EQ(core->GetCurrentRenderer()->ClassID(), Class_ID(0x52ad1c02, 0x112d2fbc));
  INode* camera = core->GetINodeByName(L"Camera01");
  EXPECT_EQ(camera->EvalWorldState(0).obj->ClassID(), Class_ID(0x399ee5f2, 0x584a71a8));
  // Asserted because GetChildNode(0) is used right away and needs a child to be there.
  ASSERT_EQ(camera->NumberOfChildren(), 1);
  INode* holder = camera->GetChildNode(0);
  EXPECT_STREQ(holder->GetName(), L"Multipass");
  // EvalWorldState gives a plain Object pointer. The dynamic_cast yields null unless the object
  // really is a camera, and the multipass calls below need the camera type.
  auto* holder_camera = dynamic_cast<CameraObject*>(holder->EvalWorldState(0).obj);
  ASSERT_NE(holder_camera, nullptr);
  // The calls take the validity interval by reference, so a real variable is needed. Its value
  // afterwards is not checked.
  Interval valid = NEVER;
  EXPECT_TRUE(holder_camera->GetMultiPassEffectEnabled(0, valid));
  EXPECT_EQ(holder_camera->GetIMultiPassCameraEffect()->GetTotalPasses(0), 3);
  EXPECT_EQ(holder_camera->GetIMultiPassCameraEffect()->ClassID(), MOTION_BLUR_EFFECT_CLASS_ID);

  ASSERT_TRUE(core->LoadFromFile(example("missing-camera.max").c_str(), 14));
  INode* group = core->GetINodeByName(L"Hero");
  // A group is a node of its own with a helper object, and its members are its children. HeroBall
  // therefore has the group as parent, not the scene root.
  EXPECT_TRUE(group->IsGroupHead());
  EXPECT_EQ(group->EvalWorldState(0).obj->SuperClassID(), HELPER_CLASS_ID);
  EXPECT_EQ(core->GetINodeByName(L"HeroBall")->GetParentNode(), group);
}

// Covers the way from setters to getters: time first, with its effect on redraws, then the render
// settings as they arrive in RendParams, and last the reset that undoes them.
TEST(HostSceneFile, TimeAndSettingsAreWritable) {
  Interface14* core = GetCOREInterface14();
  TempFolder temp;
  const std::wstring path =
      temp.write("ticks.max", R"({"brimvaultScene": 1, "ticksPerFrame": 200, "frame": 3})");
  ASSERT_TRUE(core->LoadFromFile(path.c_str(), 14));
  EXPECT_EQ(GetTicksPerFrame(), 200);
  // Scene time is held in ticks: frame 3 at 200 ticks per frame is 600.
  EXPECT_EQ(core->GetTime(), 600);
  // Taken before the two SetTime calls, so that only the growth of the counter matters and not
  // what earlier loads or tests added to it.
  const std::uint64_t redraws = application().viewport_redraws();
  // The second argument asks for a redraw. The first call passes TRUE and the second FALSE, so the
  // time ends at 8 * 200 = 1600 but a single redraw is due.
  core->SetTime(7 * 200, TRUE);
  core->SetTime(8 * 200, FALSE);
  EXPECT_EQ(core->GetTime(), 1600);
  platform::WindowMessage message;
  while (platform::peek_message(message)) platform::dispatch_message(message);
  // Checked only after the message loop has emptied the queue, because the redraw is carried out
  // when its message is dispatched.
  EXPECT_EQ(application().viewport_redraws(), redraws + 1);
  core->SetRendWidth(2048);
  core->SetRendHeight(1536);
  core->SetRendSaveFile(FALSE);
  core->SetSkipRenderedFrames(TRUE);
  RendParams params;
  // SetupRendParams copies the current settings into the struct, so it has to run after the
  // setters. The render type comes from the argument and not from the scene.
  core->SetupRendParams(params, nullptr, RENDTYPE_REGIONCROP);
  EXPECT_EQ(params.rendType, RENDTYPE_REGIONCROP);
  EXPECT_EQ(params.width, 2048);
  EXPECT_EQ(params.height, 1536);
  EXPECT_FALSE(params.saveFile);
  EXPECT_TRUE(core->GetSkipRenderedFrames());

  // A reset brings back 160 ticks per frame and a width of 640 in place of the 200 and 2048 set
  // above, and leaves the root node without children.
  core->FileReset(TRUE);
  EXPECT_EQ(GetTicksPerFrame(), 160);
  EXPECT_EQ(core->GetRendWidth(), 640);
  EXPECT_EQ(core->GetRootNode()->NumberOfChildren(), 0);
}

// Follows the messages that a load leaves in the default-action service, by type. The messages
// belong to the latest load, whereas an action stays in force until it is set again.
TEST(HostSceneLoad, MissingXrefsAreRecordedUnlessIgnored) {
  Interface8* core = GetCOREInterface8();
  DefaultActionSys* actions = core->GetDefaultActionSys();
  // Sets both actions explicitly, so the outcome does not depend on what an earlier test left in
  // the shared service.
  for (const DWORD type : {TYPE_MISSING_EXTERNAL_FILES, TYPE_MISSING_XREF_FILES}) {
    actions->SetAction(type, DEFAULTACTION_LOG_ABORT, nullptr, nullptr);
  }
  // The load still returns true with DEFAULTACTION_LOG_ABORT set: missing files are recorded as
  // messages and do not make LoadFromFile fail. A caller has to look at the counts to notice them.
  ASSERT_TRUE(core->LoadFromFile(example("missing-xrefs.max").c_str(), 14));
  ASSERT_EQ(actions->GetMessageCount(TYPE_MISSING_XREF_FILES), 2);
  EXPECT_STREQ(actions->GetMessageText(TYPE_MISSING_XREF_FILES, 0),
               L"Missing XRef file: C:\\assets\\set_dressing.max");
  // Two messages have the indices 0 and 1, so index 2 gives null.
  EXPECT_EQ(actions->GetMessageText(TYPE_MISSING_XREF_FILES, 2), nullptr);
  EXPECT_EQ(actions->GetMessageCount(TYPE_MISSING_EXTERNAL_FILES), 1);
  EXPECT_EQ(actions->GetMessageCount(TYPE_MISSING_DLL_FILES), 0);

  // Ignoring applies per type. After the next load the XRef count is 0, while the external file
  // that is missing is still recorded.
  actions->SetAction(TYPE_MISSING_XREF_FILES, DEFAULTACTION_IGNORE, nullptr, nullptr);
  DWORD action = 0;
  ASSERT_TRUE(actions->GetAction(TYPE_MISSING_XREF_FILES, action));
  EXPECT_EQ(action, DEFAULTACTION_IGNORE);
  // For a type the service does not know, GetAction returns false, so the value in action means
  // something only when the call returned true.
  EXPECT_FALSE(actions->GetAction(99, action));
  ASSERT_TRUE(core->LoadFromFile(example("missing-xrefs.max").c_str(), 14));
  EXPECT_EQ(actions->GetMessageCount(TYPE_MISSING_XREF_FILES), 0);
  // The count is 1 again and not 2, which shows that a load drops the messages of the one before
  // it.
  EXPECT_EQ(actions->GetMessageCount(TYPE_MISSING_EXTERNAL_FILES), 1);

  // A clean scene starts with no messages.
  ASSERT_TRUE(core->LoadFromFile(example("demo.max").c_str(), 14));
  EXPECT_EQ(actions->GetMessageCount(TYPE_MISSING_EXTERNAL_FILES), 0);
}

// Two kinds of failure are told apart: a scene that cannot be loaded makes LoadFromFile return
// false, while a fault requested in the scene's load section is thrown through to the caller.
TEST(HostSceneLoad, FailuresAndInjectedLoadExceptions) {
  Interface8* core = GetCOREInterface8();
  TempFolder temp;
  // Puts a known scene in place first, so that the check for Camera01 after the refused loads has
  // something to find.
  ASSERT_TRUE(core->LoadFromFile(example("demo.max").c_str(), 14));
  EXPECT_FALSE(core->LoadFromFile(example("failed-load.max").c_str(), 14));
  EXPECT_FALSE(core->LoadFromFile(example("not-a-scene.max").c_str(), 14));
  EXPECT_FALSE(core->LoadFromFile(temp.file("absent.max").c_str(), 14));
  EXPECT_FALSE(core->LoadFromFile(
      temp.write("bad.max", R"({"brimvaultScene": 1, "nodes": [{"type": "teapot"}]})").c_str(),
      14));
  // A failed load keeps the scene that was there.
  EXPECT_NE(core->GetINodeByName(L"Camera01"), nullptr);

  // The fault field selects what is thrown: exception gives a std::runtime_error that carries
  // faultMessage, maxException a MAXException, and foreignException a plain int.
  const std::wstring std_fault = temp.write(
      "std.max",
      R"({"brimvaultScene": 1, "load": {"fault": "exception", "faultMessage": "bad chunk"}})");
  try {
    core->LoadFromFile(std_fault.c_str(), 14);
    // Reached only when the load returns normally, which would otherwise pass unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "bad chunk");
  }
  const std::wstring max_fault = temp.write(
      "max.max",
      R"({"brimvaultScene": 1, "load": {"fault": "maxException", "faultMessage": "bad"}})");
  EXPECT_THROW(core->LoadFromFile(max_fault.c_str(), 14), MAXException);
  const std::wstring foreign =
      temp.write("int.max", R"({"brimvaultScene": 1, "load": {"fault": "foreignException"}})");
  // An int has no common base with the standard exceptions, so a handler for std::exception would
  // let it through.
  EXPECT_THROW(core->LoadFromFile(foreign.c_str(), 14), int);
}

// `depth` cameras, each the only child of the one before.
std::string nested_nodes(int depth) {
  // For a depth of 2 the loops write two opening halves and then two closing ones, so the second
  // node sits in the children array of the first. The last bracket and brace close the nodes array
  // and the file object.
  std::string text = R"({"brimvaultScene": 1, "nodes": [)";
  for (int i = 0; i < depth; ++i) text += R"({"name": "n", "children": [)";
  for (int i = 0; i < depth; ++i) text += "]}";
  return text + "]}";
}

// Calls parse_scene directly, because it throws the reason as std::invalid_argument, whereas
// LoadFromFile turns a refusal into false and a printed line.
TEST(HostSceneLoad, ValuesOutOfRangeAndTooDeepTreesAreRefusedWithTheirReason) {
  // Several numbers are chosen to look valid if they were narrowed: 4294967297 is 2^32 + 1 and
  // would become 1 in 32 bits, and 4294967298 would become 2. The frame limit comes from time in
  // ticks: 447392 * 4800 = 2147481600 fits a signed 32-bit integer, but 447393 * 4800 = 2147486400
  // does not.
  const std::pair<std::string, std::string> cases[] = {
      {R"("render": {"width": 4294967297})",
       "scene: render.width: expected an integer from 1 to 65535"},
      {R"("render": {"height": -2})", "scene: render.height: expected an integer from 1 to 65535"},
      {R"("render": {"width": 20.5})", "scene: render.width: expected an integer from 1 to 65535"},
      {R"("ticksPerFrame": 2147483600)",
       "scene: file.ticksPerFrame: expected an integer from 1 to 4800"},
      {R"("ticksPerFrame": 0)", "scene: file.ticksPerFrame: expected an integer from 1 to 4800"},
      {R"("render": {"width": 0})", "scene: render.width: expected an integer from 1 to 65535"},
      {R"("ticksPerFrame": 4800, "frame": 447393)",
       "scene: file.frame: expected an integer from -447392 to 447392"},
      {R"("nodes": [{"name": "Cam", "type": "camera", "multipass": {"passes": -3000}}])",
       "scene: node(Cam).multipass.passes: expected an integer from -1000 to 1000"},
      {R"("frames": [{"frame": 1, "do": "delay", "milliseconds": -1}])",
       "scene: frames.milliseconds: expected an integer from 0 to 3600000"},
      {R"("frames": [{"frame": 18446744073709551615, "do": "fail"}])",
       "scene: frames.frame: expected an integer from -2147483648 to 2147483647"},
      {R"("renderer": {"requirements": [4294967298]})",
       "scene: renderer.requirements: expected integers"},
      {R"("frame": 1e999999)", "scene: file: not a JSON object"},
  };
  for (const auto& [fields, reason] : cases) {
    LoadProblems problems;
    try {
      // Splices the fields into an otherwise minimal scene, so the value under test is the sole
      // reason for a refusal.
      parse_scene(R"({"brimvaultScene": 1, )" + fields + "}", problems);
      ADD_FAILURE() << "accepted " << fields;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), reason);
    }
  }
  LoadProblems problems;
  // A depth of 1000 is the last one accepted, and frame -447392 at 4800 ticks is the lowest frame
  // that still fits.
  EXPECT_NO_THROW(parse_scene(nested_nodes(1000), problems));
  EXPECT_NO_THROW(
      parse_scene(R"({"brimvaultScene": 1, "ticksPerFrame": 4800, "frame": -447392})", problems));
  // 1001 is the first depth refused. 30000 must end in the same message, so the limit has to act
  // before the parser's own recursion can exhaust the stack.
  for (const int depth : {1001, 30000}) {
    try {
      parse_scene(nested_nodes(depth), problems);
      ADD_FAILURE() << "accepted depth " << depth;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "scene: file: nodes nested deeper than 1000");
    }
  }
}

// Checks that the kind of file is looked at before its content. Opening a pipe for reading blocks
// until a writer appears, and /dev/zero never ends, so a host that simply read them would hang
// here.
TEST(HostSceneLoad, OnlyRegularFilesAreReadAndRefusalsArePrintedWithTheirReason) {
  Interface8* core = GetCOREInterface8();
  TempFolder temp;
  const std::string fifo = (temp.path() / "pipe.max").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::wstring deep = temp.write("deep.max", nested_nodes(30000));
  const std::pair<std::wstring, std::string> cases[] = {
      {std::wstring(fifo.begin(), fifo.end()), "pipe.max: not a regular file\n"},
      {L"/dev/zero", "/dev/zero: not a regular file\n"},
      {deep, "deep.max: scene: file: nodes nested deeper than 1000\n"},
  };
  for (const auto& [path, printed] : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(core->LoadFromFile(path.c_str(), 14));
    const std::string output = ::testing::internal::GetCapturedStderr();
    // The start and the end of the line are checked separately, since the temp folder's path
    // stands between them.
    EXPECT_NE(output.find("brimvault-host: scene file "), std::string::npos) << output;
    EXPECT_TRUE(output.ends_with(printed)) << output;
    // deep.max is left out because its refusal comes from parsing the nodes, not from the kind of
    // file.
    if (path != deep) {
      // The module asks IsMaxFile before it loads: the refusal says why there too.
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(core->IsMaxFile(path.c_str()));
      const std::string asked = ::testing::internal::GetCapturedStderr();
      // Rebuilds the whole line from the full path. The table holds "pipe.max: not a regular
      // file", and skipping two characters from the colon leaves only the reason.
      EXPECT_EQ(asked, "brimvault-host: scene file " + std::string(path.begin(), path.end()) +
                           ": " + printed.substr(printed.find(':') + 2))
          << asked;
    }
  }
}

TEST(HostManagers, GammaFromSceneAndPathConfiguration) {
  TempFolder temp;
  // Switched off first, so that finding it enabled afterwards proves that the load did it.
  gammaMgr.Enable(FALSE);
  const std::wstring scene =
      temp.write("gamma.max", R"({"brimvaultScene": 1, "gamma": {"fileIn": 1.8, "fileOut": 2.4}})");
  ASSERT_TRUE(GetCOREInterface8()->LoadFromFile(scene.c_str(), 14));
  EXPECT_TRUE(gammaMgr.IsEnabled());
  EXPECT_FLOAT_EQ(gammaMgr.GetFileInGamma(), 1.8f);
  EXPECT_FLOAT_EQ(gammaMgr.GetFileOutGamma(), 2.4f);
  // Gamma is global state, so it is switched off again rather than left on for later tests.
  gammaMgr.Enable(FALSE);

  IPathConfigMgr* paths = IPathConfigMgr::GetPathConfigMgr();
  // The spaces around the second equals sign are deliberate: the entry must come back without
  // them.
  const std::wstring base =
      temp.write("base.mxp", "[Directories]\nBitmaps=C:\\maps\nScenes = C:\\scenes\n");
  const std::wstring extra =
      temp.write("extra.mxp", "; farm override\n[Directories]\nBitmaps=D:\\maps\n");
  ASSERT_TRUE(paths->LoadPathConfigFile(base.c_str()));
  // Merging lays the second file over the first: Bitmaps takes the new value, while Scenes, which
  // extra.mxp does not mention, keeps the old one. The line starting with a semicolon is skipped.
  ASSERT_TRUE(paths->MergePathConfigFile(extra.c_str()));
  EXPECT_EQ(paths->GetEntry(L"Directories", L"Bitmaps"), L"D:\\maps");
  EXPECT_EQ(paths->GetEntry(L"Directories", L"Scenes"), L"C:\\scenes");
  EXPECT_STREQ(paths->GetLastFile(), extra.c_str());
  // Loading, unlike merging, starts from nothing, so Scenes is now empty.
  ASSERT_TRUE(paths->LoadPathConfigFile(extra.c_str()));
  EXPECT_EQ(paths->GetEntry(L"Directories", L"Scenes"), L"");
  // A load that fails leaves the entries as they were, which the Bitmaps check after it confirms.
  EXPECT_FALSE(paths->LoadPathConfigFile(temp.file("absent.mxp").c_str()));
  EXPECT_EQ(paths->GetEntry(L"Directories", L"Bitmaps"), L"D:\\maps");
}

}  // namespace
}  // namespace brimvault::host
