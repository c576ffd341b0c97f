// The pipes a Python child's command and reply lines travel through.
#pragma once

namespace vorn::host {

// Room for a whole line of a streamed chunk (10,000 floats are about 190 KB
// of text): the default 64 KiB makes each such line take several wake-ups of
// both sides. Not more: the pages count against the user's pipe allowance,
// past which every new pipe of the user is given a single page.
inline constexpr int kLinePipeBytes = 256 * 1024;

// Best effort: a refusal (the allowance spent) leaves the pipe as it was.
void widen_line_pipe(int fd);

}  // namespace vorn::host
