// The keeper's own table: templates are fork servers, their spares Python
// children.
#include "template_table_impl.hpp"

namespace vorn::host {

template class BasicTemplateTable<ForkServer, PythonProcess>;

}  // namespace vorn::host
