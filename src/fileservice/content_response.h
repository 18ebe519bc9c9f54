// File content replies: the validators and conditions checked first, the
// media type, then the whole content or the ranges that "Range" selects.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/unique_fd.h"
#include "fileservice/http_conditions.h" // FileTime
#include "httpserver/handler.h"

namespace dirserve::fileservice {

// The complete reply for a regular file open as file, which the reply takes
// over: it is closed once the body has gone out. name is the file's base
// name, used only for its extension. A modTime within the second the reply
// is made in, or later, counts as unset (see settledTime). True once the
// reply is complete; false only on a connections' loop (see
// ResponseWriter::onLoop), when the reply would have to wait for the file's
// storage: then nothing has been sent (headers may be set), and the caller
// hands the request to a thread that may wait.
bool sendContent(http::ResponseWriter& reply, const http::Request& request, std::string_view name,
                 FileTime modTime, std::int64_t size, UniqueFd file);

} // namespace dirserve::fileservice
