// Reason phrases of HTTP status codes.
#pragma once

namespace https {

// The reason phrase HTTP/2 leaves out; empty for a code without one here.
const char* standard_reason(int status);

}  // namespace https
