// Request paths: a target the parser accepts is percent-decoded, given its
// leading "/", and cleaned. The cleaned name never climbs above "/", holds
// no "." or ".." element and no empty one, and cleaning it again changes
// nothing. cleanPath and lastSegment are also run on the raw bytes, and the
// shortcuts for names already clean agree with cleaning.
#include <string>
#include <vector>

#include "fileservice/path_clean.h"
#include "fuzz_check.h"
#include "httpserver/protocol/request_parser.h"

using namespace dirserve;

namespace {

void checkRooted(const std::string& cleaned) {
    FUZZ_CHECK(!cleaned.empty() && cleaned.front() == '/');
    FUZZ_CHECK(cleaned == "/" || cleaned.back() != '/');
    FUZZ_CHECK(cleaned.find("//") == std::string::npos);
    std::string_view rest = std::string_view(cleaned).substr(1);
    while (!rest.empty()) {
        std::string_view element = rest.substr(0, rest.find('/'));
        FUZZ_CHECK(element != "." && element != ".." && !element.empty());
        rest.remove_prefix(std::min(rest.size(), element.size() + 1));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw = fuzz::asText(data, size);

    std::string cleaned = fileservice::cleanPath(raw);
    FUZZ_CHECK(!cleaned.empty());
    FUZZ_CHECK(fileservice::cleanPath(cleaned) == cleaned);
    if (!raw.empty() && raw.front() == '/') {
        checkRooted(cleaned);
    }
    std::string rooted = "/" + std::string(raw);
    std::string fromRoot = fileservice::cleanPath(rooted);
    checkRooted(fromRoot);
    FUZZ_CHECK(fileservice::cleanPath(fromRoot) == fromRoot);

    FUZZ_CHECK(fileservice::isCleanPath(raw) == (cleaned == raw));
    FUZZ_CHECK(fileservice::isCleanPath(cleaned) && fileservice::isCleanPath(fromRoot));
    FUZZ_CHECK(fileservice::cleanPathLastElement(cleaned) == cleaned.rfind('/') + 1);
    // The clean name joined to clean bases, as the file service opens it.
    std::string_view relative = fromRoot == "/" ? "." : std::string_view(fromRoot).substr(1);
    const std::string_view bases[] = {".", "/", "/srv/www", "..", "../up", cleaned};
    for (std::string_view base : bases) {
        FUZZ_CHECK(fileservice::joinCleanPaths(base, relative) ==
                   fileservice::cleanPath(std::string(base) + "/" + std::string(relative)));
    }

    std::string_view last = fileservice::lastSegment(raw);
    FUZZ_CHECK(last == "." || last == "/" || fuzz::viewInside(last, raw));
    FUZZ_CHECK(last == "/" || last.find('/') == std::string_view::npos);

    // The same bytes as a request target.
    std::string request = "GET " + std::string(raw) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    http::RequestHead head;
    std::vector<http::HeaderField> headers;
    http::HeadParse p = http::parseRequestHead(request, false, head, headers);
    if (p.status == http::HeadStatus::complete) {
        std::string path;
        http::appendDecodedPath(head.rawPath, path);
        if (path.empty() || path.front() != '/') {
            path.insert(0, "/");
        }
        std::string name = fileservice::cleanPath(path);
        checkRooted(name);
        FUZZ_CHECK(fileservice::cleanPath(name) == name);
    }
    return 0;
}
