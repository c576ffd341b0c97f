// PythonPipelineJob: a user's Python program to run on a worker: its files,
// the packages it needs (one requirements-file text), the script to start and
// the sender's identifiers. JSON only, inside CoordinatorToWorker::AssignPythonJob.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vorn/wire/json.hpp"
#include "vorn/wire/record.hpp"

namespace vorn {

struct PipelineFile {
    std::string path;     // relative to the job directory
    std::string content;  // the whole file, UTF-8
    friend bool operator==(const PipelineFile&, const PipelineFile&) = default;
};

struct PythonPipelineJob {
    std::string job_id;
    std::string pipeline_id;
    std::string investigation_id;
    std::vector<PipelineFile> files;
    std::string requirements;  // one requirement per line
    std::string entry_point;   // relative to the job directory
    std::optional<wire::Json> input_data;
    wire::Json params;
    friend bool operator==(const PythonPipelineJob&, const PythonPipelineJob&) = default;
};

const wire::Record<PipelineFile>& pipeline_file_record();
const wire::Record<PythonPipelineJob>& python_pipeline_job_record();

}  // namespace vorn

template <>
struct vorn::wire::Codec<vorn::PipelineFile> : vorn::wire::RecordCodec<vorn::PipelineFile, vorn::pipeline_file_record> {};
template <>
struct vorn::wire::Codec<vorn::PythonPipelineJob>
    : vorn::wire::RecordCodec<vorn::PythonPipelineJob, vorn::python_pipeline_job_record> {};
