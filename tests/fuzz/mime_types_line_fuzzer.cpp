// Lines of a mime.types file ("type ext ext ..."): any bytes may be fed;
// what the table then answers for a word of a line, as an extension, is
// empty or a media type text that is stored unchanged when stored again.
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
        tables.addMimeTypesLine(line);
    }
    for (std::string_view line : lines) {
        for (std::string_view rest = line; !rest.empty();) {
            std::size_t blank = rest.find_first_of(" \t");
            std::string_view word = rest.substr(0, blank);
            rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
            if (word.empty()) {
                continue;
            }
            std::string_view type = tables.lookup("." + std::string(word));
            if (!type.empty()) {
                auto again = storedMediaType(type);
                FUZZ_CHECK(again && *again == type);
            }
        }
    }
    return 0;
}
