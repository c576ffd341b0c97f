/*
 * Resizes a pipe's kernel buffer through fcntl.
 */
#include "line_pipes.hpp"

#include <fcntl.h>

namespace vorn::host {

// Either end's descriptor works: both share one buffer.
void widen_line_pipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, kLinePipeBytes); }

}  // namespace vorn::host
