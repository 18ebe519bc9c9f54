// Opening request names beneath the served root, and how failed opens are
// answered: the failure's class and the status and text of its reply.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace dirserve::fileservice {

// How a failed open is answered: missing (ENOENT), refused (EACCES, EPERM),
// or other (anything else, including a name holding a NUL).
enum class FailureClass { missing, refused, other };

// The class of a failed open or status read, from its errno value alone.
FailureClass failureClassOf(const Error& failure);

// The status and body text for a failed open or status read.
struct ErrorReply {
    int status;
    std::string_view text;
};

// 404 "404 page not found" for missing, 403 "403 Forbidden" for refused,
// 500 "500 Internal Server Error" for everything else. The text is a literal.
ErrorReply classifyOpenFailure(const Error& failure);

// How an open may go: as far as it must, or only as far as the kernel's
// caches take it on the working directory's own mount (see
// openWithoutWaiting), failing with errno EWOULDBLOCK where it would wait.
enum class OpenWay { mayWait, withoutWaiting };

// Opens cleanedName (a cleaned, rooted request name) beneath root, relative
// to the current working directory, read-only, close-on-exec and without
// blocking (a named pipe opens at once). The name is bytes, UTF-8 or not; a
// name holding a NUL fails with errno 0 (class other) before the file system
// is touched. Failures other than missing, refused or out of descriptors or
// memory (EMFILE, ENFILE, ENOMEM) are answered as missing when some element
// of the path is not a directory.
Result<UniqueFd> openUnderRoot(std::string_view root, std::string_view cleanedName,
                               OpenWay way = OpenWay::mayWait);

// openUnderRoot for a name that is clean already (isCleanPath, rooted)
// beneath a root that is clean: the name is opened as it stands, and for the
// root "." nothing is copied (the string's own terminating NUL ends it).
Result<UniqueFd> openCleanUnderRoot(std::string_view cleanRoot, const std::string& cleanedName,
                                    OpenWay way = OpenWay::mayWait);

} // namespace dirserve::fileservice
