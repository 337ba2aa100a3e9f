// The URL reader lives with the HTTPS client; the AWS client reads its URLs
// with the same one.
#pragma once

#include "https_client/url.h"

namespace aws {

using https::parse_url;
using https::Url;

}  // namespace aws
