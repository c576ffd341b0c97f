// PythonPipelineJob and PipelineFile: the JSON form and both reading forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_test_util.hpp"
#include "vorn/protocol/python_job.hpp"

namespace vorn {
namespace {

using test::error_of;

// Checks the JSON text of PythonPipelineJob and its nested PipelineFile, and which inputs the
// reader takes or refuses. One small job is the common reference: it is written and compared with
// a fixed text, and differently spelled inputs must read back equal to it. Each test gets its own
// copy from this builder, so changing one does not affect another. Refusals are compared by their
// full message.
PythonPipelineJob one_file_job() {
    // The requirements and input_data fields are not set below; the expected text shows their
    // defaults as "" and null.
    PythonPipelineJob j;
    j.job_id = "j1";
    j.pipeline_id = "p1";
    j.investigation_id = "i1";
    j.files = {{"run.py", "print(1)"}};
    j.entry_point = "run.py";
    j.params = wire::JsonObject{};
    return j;
}

// The raw strings need the j delimiter because the file content print(1) is followed by a quote,
// and that pair of characters would end a plain raw literal early.
constexpr const char* kOneFileJob =
    R"j({"job_id":"j1","pipeline_id":"p1","investigation_id":"i1","files":[{"path":"run.py","content":"print(1)"}],)j"
    R"j("requirements":"","entry_point":"run.py","input_data":null,"params":{}})j";

TEST(PythonJobForms, WritesEveryKeyInDeclarationOrder) {
    EXPECT_EQ(test::json_of(one_file_job()), kOneFileJob);
    PythonPipelineJob j = one_file_job();
    j.files.push_back({"pkg/\xc3\xa9.py", "a = \"q\"\nb = '\\\\'\t\x01"});
    // The keys go in as z, a but come out as a, z: free JSON objects are written sorted, while the
    // record's own fields keep declaration order.
    j.input_data = wire::Json(wire::JsonObject{{"z", 1}, {"a", nullptr}});
    j.params = nullptr;
    EXPECT_EQ(test::json_of(j),
              R"j({"job_id":"j1","pipeline_id":"p1","investigation_id":"i1","files":[{"path":"run.py","content":"print(1)"},)j"
              R"j({"path":"pkg/é.py","content":"a = \"q\"\nb = '\\\\'\t\u0001"}],)j"
              R"j("requirements":"","entry_point":"run.py","input_data":{"a":null,"z":1},"params":null})j");
    EXPECT_EQ(test::read_json_tree<PythonPipelineJob>(test::json_of(j)).value(), j);
}

TEST(PythonJobForms, ReadsObjectsAndArraysWithAbsentInputData) {
    // The second text omits input_data, shuffles the keys and adds unknown ones at both levels.
    // The array form has no names, so it must hold null in the input_data position.
    for (const char* text : {
             kOneFileJob,
             R"j({"params":{},"entry_point":"run.py","requirements":"","files":[{"content":"print(1)","path":"run.py","x":1}],)j"
             R"j("investigation_id":"i1","pipeline_id":"p1","job_id":"j1","extra":[1]})j",
             R"j(["j1","p1","i1",[["run.py","print(1)"]],"","run.py",null,{}])j",
         }) {
        auto got = test::read_json_tree<PythonPipelineJob>(text);
        ASSERT_TRUE(got) << text << ": " << got.error().message();
        EXPECT_EQ(*got, one_file_job()) << text;
        // Whatever spelling was read, writing gives the one standard text again.
        EXPECT_EQ(test::json_of(*got), kOneFileJob);
    }
    // A null params counts as present and stays null; leaving the key out is an error, as the
    // refusal table shows.
    auto null_params = test::read_json_tree<PythonPipelineJob>(
        R"j({"job_id":"j","pipeline_id":"p","investigation_id":"i","files":[],"requirements":"","entry_point":"e","params":null})j");
    ASSERT_TRUE(null_params);
    EXPECT_TRUE(null_params->params.is_null());
    // Two files with one path are both kept, in order.
    auto twice = test::read_json_tree<PythonPipelineJob>(
        R"j(["j","p","i",[["a","1"],["a","2"]],"","a",null,null])j");
    ASSERT_TRUE(twice);
    // Comparing the whole vector checks count, order and content together. The extra parentheses
    // keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(twice->files, (std::vector<PipelineFile>{{"a", "1"}, {"a", "2"}}));
}

TEST(PythonJobForms, RefusesWithTheReadersTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // When several fields are missing, the first in declaration order is named: the third row
    // lacks both job_id and entry_point and reports job_id. Seven array elements are too few even
    // though input_data may be absent from an object, because the {} then lands in the input_data
    // position and params is left without a value. Too few and too many elements give different
    // texts. A path repeated inside one file object is refused, unlike two files that share a
    // path.
    const std::vector<Case> cases = {
        {R"j("job")j", R"j(invalid type: string "job", expected struct PythonPipelineJob)j"},
        {R"j({"pipeline_id":"p"})j", "missing field `job_id`"},
        {R"j({"pipeline_id":"p","investigation_id":"i","files":[],"requirements":"","params":{}})j", "missing field `job_id`"},
        {R"j({"job_id":"j","pipeline_id":"p","investigation_id":"i","files":[],"requirements":"","entry_point":"e"})j",
         "missing field `params`"},
        {R"j({"job_id":"j","job_id":"k"})j", "duplicate field `job_id`"},
        {R"j({"job_id":"j","pipeline_id":"p","investigation_id":"i","files":[],"requirements":["numpy"],"entry_point":"e","params":{}})j",
         "invalid type: sequence, expected a string"},
        {R"j({"job_id":"j","pipeline_id":"p","investigation_id":"i","files":{},"requirements":"","entry_point":"e","params":{}})j",
         "invalid type: map, expected a sequence"},
        {R"j(["j","p","i",[],"","e",{}])j", "invalid length 7, expected struct PythonPipelineJob with 8 elements"},
        {R"j(["j","p","i",[],"","e",null,{},1])j", "invalid length 9, expected 8 elements in sequence"},
        {R"j(["j","p","i",[5],"","e",null,{}])j", "invalid type: integer `5`, expected struct PipelineFile"},
        {R"j(["j","p","i",[["a"]],"","e",null,{}])j", "invalid length 1, expected struct PipelineFile with 2 elements"},
        {R"j(["j","p","i",[["a","b","c"]],"","e",null,{}])j", "invalid length 3, expected 2 elements in sequence"},
        {R"j(["j","p","i",[{"path":"a"}],"","e",null,{}])j", "missing field `content`"},
        {R"j(["j","p","i",[{"content":"a"}],"","e",null,{}])j", "missing field `path`"},
        {R"j(["j","p","i",[{"path":"a","path":"b","content":""}],"","e",null,{}])j", "duplicate field `path`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(test::read_json_tree<PythonPipelineJob>(c.text)), c.error) << c.text;
}

}  // namespace
}  // namespace vorn
