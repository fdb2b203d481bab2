/*
 * Checks how requests are answered from a JSON job description. JobInfo::parse or JobInfo::load
 * builds the object, and answer turns each request into one text that starts with SUCCESS or
 * FAILURE. One shared document feeds the table of requests, while a second table fixes the error
 * text for each kind of malformed document. The last test reads from disk, where the error also
 * names the file.
 */
#include "worker/wire/job_info.h"

#include "worker/host/startup.h"

#include <gtest/gtest.h>

namespace brimvault::worker {
namespace {

constexpr const char* kJob = R"({
  "jobInfo": {"Name": "Shot 12", "Empty": ""},
  "submitInfo": {"Frames": "1-10", "RenderElements": ["C:\\out\\a.exr", "C:\\out\\b.exr"]},
  "auxFiles": ["C:\\jobs\\scene.max"],
  "pathMapping": [{"from": "C:\\jobs\\", "to": "/srv/jobs/"},
                  {"from": "\\\\farm\\share", "to": "/mnt/share"}]
})";

TEST(WorkerJobInfo, AnswersOrRefusesEveryRequest) {
  const JobInfo info = JobInfo::parse(kJob);
  // Names are case-sensitive. A list is not readable as a plain entry, and a plain text has no
  // element count. An element request is an index from 0, a comma and the name: with two elements,
  // 1 is the last and 2 is refused.
  const std::pair<FarmRequest, std::string> cases[] = {
      {{RequestType::job_info_entry, "Name"}, "SUCCESS: Shot 12"},
      {{RequestType::job_info_entry, "Empty"}, "SUCCESS: "},
      {{RequestType::job_info_entry, "name"}, "FAILURE: no job info entry name"},
      {{RequestType::submit_info_entry, "Frames"}, "SUCCESS: 1-10"},
      {{RequestType::submit_info_entry, "RenderElements"},
       "FAILURE: no submit info entry RenderElements"},
      {{RequestType::submit_info_entry_element_count, "RenderElements"}, "SUCCESS: 2"},
      {{RequestType::submit_info_entry_element_count, "Frames"},
       "FAILURE: no submit info elements for Frames"},
      {{RequestType::submit_info_entry_element, "1,RenderElements"}, "SUCCESS: C:\\out\\b.exr"},
      {{RequestType::submit_info_entry_element, "2,RenderElements"},
       "FAILURE: no element 2 of RenderElements"},
      {{RequestType::submit_info_entry_element, "-1,RenderElements"},
       "FAILURE: no element -1 of RenderElements"},
      {{RequestType::submit_info_entry_element, "0"}, "FAILURE: malformed element request 0"},
      {{RequestType::aux_file, "0"}, "SUCCESS: C:\\jobs\\scene.max"},
      {{RequestType::aux_file, "1"}, "FAILURE: no aux file 1"},
      {{RequestType::aux_file, "x"}, "FAILURE: no aux file x"},
      {{RequestType::path_mapped_filename, "c:/JOBS\\a\\b.max"}, "SUCCESS: /srv/jobs/a\\b.max"},
      {{RequestType::path_mapped_filename, "//farm/share/x.png"}, "SUCCESS: /mnt/share/x.png"},
      {{RequestType::path_mapped_filename, "D:\\other.max"}, "SUCCESS: D:\\other.max"},
  };
  // Path mapping ignores case and treats both slashes alike, but replaces just the matched prefix:
  // c:/JOBS\a\b.max becomes /srv/jobs/ followed by a\b.max, its backslash kept. A path that no
  // mapping matches is returned unchanged as a success.
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(info.answer(request), expected) << request.argument;
  }
  // A default JobInfo holds no entries and still answers with a failure text instead of throwing.
  EXPECT_EQ(JobInfo().answer({RequestType::job_info_entry, "Name"}),
            "FAILURE: no job info entry Name");
}

TEST(WorkerJobInfo, RejectsMalformedFilesWithTheBadEntry) {
  // Each message gives the place of the bad value, down to the list index as in
  // submitInfo.Files[0]. Unknown top-level names are refused, so a misspelling such as jobinfo is
  // not silently ignored.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "job info: top level: must be an object"},
      {R"({"jobInfo": {"Priority": 50}})", "job info: jobInfo.Priority: must be a text"},
      {R"({"submitInfo": {"Files": [1]}})", "job info: submitInfo.Files[0]: must be a text"},
      {R"({"submitInfo": {"Files": {}}})",
       "job info: submitInfo.Files: must be a text or a list of texts"},
      {R"({"auxFiles": "a"})", "job info: auxFiles: must be a list of texts"},
      {R"({"pathMapping": [{"from": "C:"}]})",
       "job info: pathMapping[0]: must have exactly the texts \"from\" and \"to\""},
      {R"({"pathMapping": [{"from": "", "to": "/"}]})",
       "job info: pathMapping[0].from: must not be empty"},
      {R"({"jobinfo": {}})",
       "job info: jobinfo: unknown entry (expected jobInfo, submitInfo, auxFiles, pathMapping)"},
  };
  for (const auto& [text, error] : cases) {
    try {
      JobInfo::parse(text);
      // Reached only when parse accepts the text; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), error);
    }
  }
  // For text that is not complete JSON only the exception type is checked, not the wording.
  EXPECT_THROW(JobInfo::parse("{"), std::runtime_error);
  // Found by fuzzing: a number too large for a double escaped as the parser's own exception.
  EXPECT_THROW(JobInfo::parse(R"({"jobInfo": 1e999999})"), std::runtime_error);
}

TEST(WorkerJobInfo, LoadsAFileAndNamesItInErrors) {
  const PrivateDir dir;
  const auto good = dir.write_private_file("job.json", kJob);
  EXPECT_EQ(JobInfo::load(good).answer({RequestType::aux_file, "0"}),
            "SUCCESS: C:\\jobs\\scene.max");
  const auto missing = dir.path() / "missing.json";
  try {
    JobInfo::load(missing);
    ADD_FAILURE() << "loaded a missing file";
  } catch (const std::runtime_error& e) {
    // The path is built from the directory made for this run, so the expected text has to be put
    // together here.
    EXPECT_EQ(e.what(), "job info '" + missing.string() + "': cannot read the file");
  }
}

}  // namespace
}  // namespace brimvault::worker
