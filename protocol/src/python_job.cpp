/*
 * Holds the field tables that tie a pipeline job and its files to their wire names, each built
 * once on first call and returned by reference.
 */
#include "vorn/protocol/python_job.hpp"

namespace vorn {

const wire::Record<PipelineFile>& pipeline_file_record() {
    static const wire::Record<PipelineFile> r("PipelineFile", {
        wire::field("path", &PipelineFile::path),
        wire::field("content", &PipelineFile::content),
    });
    return r;
}

const wire::Record<PythonPipelineJob>& python_pipeline_job_record() {
    using J = PythonPipelineJob;
    // None of the eight fields is declared defaulted, unlike some in the plan and filter records.
    static const wire::Record<J> r("PythonPipelineJob", {
        wire::field("job_id", &J::job_id),
        wire::field("pipeline_id", &J::pipeline_id),
        wire::field("investigation_id", &J::investigation_id),
        wire::field("files", &J::files),
        wire::field("requirements", &J::requirements),
        wire::field("entry_point", &J::entry_point),
        wire::field("input_data", &J::input_data),
        wire::field("params", &J::params),
    });
    return r;
}

}  // namespace vorn
