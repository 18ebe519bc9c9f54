// Lines of a globs2 file ("weight:type:*.ext[:flags]"): any bytes may be fed;
// what the table then answers for an extension named in a line is empty or a
// media type text that is stored unchanged when stored again.
#include <string>

#include "fileservice/media_tables.h"
#include "fileservice/media_types_storing.h"
#include "fuzz_check.h"

using namespace dirserve::fileservice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MediaTables tables;
    std::vector<std::string_view> lines =
        dirserve::fuzz::splitLines(dirserve::fuzz::asText(data, size));
    for (std::string_view line : lines) {
        tables.addGlobs2Line(line);
    }
    for (std::string_view line : lines) {
        std::size_t glob = line.find("*.");
        if (glob == std::string_view::npos) {
            continue;
        }
        std::string_view ext = line.substr(glob + 1);
        ext = ext.substr(0, ext.find(':'));
        std::string_view type = tables.lookup(ext);
        if (!type.empty()) {
            auto again = storedMediaType(type);
            FUZZ_CHECK(again && *again == type);
        }
    }
    return 0;
}
