#include "base/result.h"

#include <cctype>
#include <cstring>

namespace dirserve {

std::string systemErrorText(int errnoValue) {
    const char* text = strerrordesc_np(errnoValue);
    if (text == nullptr) {
        return "errno " + std::to_string(errnoValue);
    }
    std::string out(text);
    // The system's texts are capitalised ("Address already in use"); ours
    // start in lower case.
    if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
        (out.size() < 2 || !std::isupper(static_cast<unsigned char>(out[1])))) {
        out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
    }
    return out;
}

Error systemError(std::string_view call, int errnoValue) {
    std::string text(call);
    text += ": ";
    text += systemErrorText(errnoValue);
    return Error(std::move(text), errnoValue);
}

} // namespace dirserve
