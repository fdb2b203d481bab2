// The descriptor the loaded module publishes for QuorvaneUtil.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/sdk/fnpub/fnpub.h"
#include "plugin/brimvault_interface.h"
#include "plugin/module_objects.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault {
namespace {

// The module's log opens when this program loads; this runs first (this file links before the
// module's library), so it lands in a folder of its own.
// Made before the module's objects, so it is removed after they have closed the log.
const std::filesystem::path& logFolder = fixtures::program_tmp();

// Finds the interface by its ID, as a caller outside the module would. The cast gives null both
// when nothing is registered and when the object has another type, so one check covers both. It
// throws because a function returning a reference has no null to hand back.
BrimvaultInterface& published() {
  module_job_state();  // the module's objects are made with this program
  auto* found =
      dynamic_cast<BrimvaultInterface*>(GetCOREInterface(Interface_ID(0x83928748, 0xa38f941e)));
  if (found == nullptr) throw std::runtime_error("QuorvaneUtil is not published");
  return *found;
}

// The slot count follows from the tables checked below. Sixteen functions take 6 slots each and
// their 18 parameters 3 each, which makes 150; seven properties take 5 each, which makes 35; the
// two markers bring it to 187. At 8 bytes a slot that is 1496 bytes, too many for 1024 but within
// 1536, which is 1024 grown once by half.
TEST(QuorvaneUtilDescriptor, Takes187SlotsInABufferGrownOnceTo1536Bytes) {
  // The log is created while the program loads, so finding it here shows that the folder was in
  // place before the module's objects were made.
  ASSERT_TRUE(std::filesystem::exists(logFolder / "brimvault.log"));
  const auto size = published().descriptor_size();
  EXPECT_EQ(size.slots, 187);
  EXPECT_EQ(size.buffer_capacity, 1536);
  EXPECT_EQ(published().internal_name, L"QuorvaneUtil");
  EXPECT_EQ(published().flags, FP_CORE);
}

TEST(QuorvaneUtilDescriptor, ListsSixteenFunctionsAndSevenReadOnlyProperties) {
  BrimvaultInterface& q = published();
  struct Function {
    FunctionID id;
    const wchar_t* name;
    ParamType2 result;
    std::vector<std::pair<std::wstring, ParamType2>> params;
  };
  // The IDs jump from 12 to 20 because the seven property getters take 13 to 19 from the same
  // numbering. Adding or moving a registration shifts the ID of everything after it.
  const Function functions[] = {
      {0, L"Debug_StartJob", TYPE_bool, {{L"fileName", TYPE_VALUE}, {L"cameraName", TYPE_VALUE}}},
      {1, L"Debug_EndJob", TYPE_bool, {}},
      {2, L"Debug_RenderFrame", TYPE_bool, {{L"frameIndex", TYPE_INT}}},
      {3, L"SetTitle", TYPE_VOID, {{L"title", TYPE_VALUE}}},
      {4, L"SetProgress", TYPE_bool, {{L"percent", TYPE_FLOAT}}},
      {5, L"FailRender", TYPE_VOID, {{L"message", TYPE_VALUE}}},
      {6, L"GetSubmitInfoEntry", TYPE_VALUE, {{L"key", TYPE_VALUE}}},
      {7, L"GetSubmitInfoEntryElementCount", TYPE_INT, {{L"key", TYPE_VALUE}}},
      {8, L"GetSubmitInfoEntryElement", TYPE_VALUE, {{L"index", TYPE_INT}, {L"key", TYPE_VALUE}}},
      {9, L"GetJobInfoEntry", TYPE_VALUE, {{L"key", TYPE_VALUE}}},
      {10, L"GetAuxFilename", TYPE_VALUE, {{L"index", TYPE_INT}}},
      {11, L"GetOutputFilename", TYPE_VALUE, {{L"index", TYPE_INT}}},
      {12, L"GetPathMappedFilename", TYPE_VALUE, {{L"inputFilename", TYPE_VALUE}}},
      {20, L"LogMessage", TYPE_VOID, {{L"message", TYPE_VALUE}}},
      {21, L"WarnMessage", TYPE_VOID, {{L"message", TYPE_VALUE}}},
      {22, L"RunBrimvaultDaemon", TYPE_bool, {{L"portNumber", TYPE_INT}, {L"token", TYPE_VALUE}}},
  };
  // The sizes must agree before the loop, since it indexes both tables with one counter. The
  // parameter loop below is guarded in the same way.
  ASSERT_EQ(q.functions.size(), std::size(functions));
  for (std::size_t i = 0; i < std::size(functions); ++i) {
    const FPFunctionDef& f = q.functions[i];
    EXPECT_EQ(f.ID, functions[i].id) << i;
    EXPECT_EQ(f.internal_name, functions[i].name);
    EXPECT_EQ(f.result_type, functions[i].result) << functions[i].name;
    ASSERT_EQ(f.params.size(), functions[i].params.size()) << functions[i].name;
    for (std::size_t k = 0; k < f.params.size(); ++k) {
      EXPECT_EQ(f.params[k].internal_name, functions[i].params[k].first);
      EXPECT_EQ(f.params[k].type, functions[i].params[k].second);
    }
  }

  const std::pair<const wchar_t*, ParamType2> properties[] = {
      {L"CurrentFrame", TYPE_INT},     {L"CurrentTask", TYPE_INT},
      {L"SceneFileName", TYPE_VALUE},  {L"SceneFilePath", TYPE_VALUE},
      {L"JobsDataFolder", TYPE_VALUE}, {L"PluginsFolder", TYPE_VALUE},
      {L"TempFolder", TYPE_VALUE},
  };
  ASSERT_EQ(q.props.size(), std::size(properties));
  for (std::size_t i = 0; i < std::size(properties); ++i) {
    // Getter IDs run on from the last function before them: CurrentFrame is 13 and TempFolder, at
    // index 6, is 19.
    EXPECT_EQ(q.props[i].getter_ID, static_cast<FunctionID>(13 + i));
    // Having no setter ID is what makes a property read-only to scripts.
    EXPECT_EQ(q.props[i].setter_ID, FP_NO_FUNCTION);
    EXPECT_EQ(q.props[i].internal_name, properties[i].first);
    EXPECT_EQ(q.props[i].prop_type, properties[i].second);
  }
}

}  // namespace
}  // namespace brimvault
