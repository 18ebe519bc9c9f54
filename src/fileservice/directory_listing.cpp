// The HTML listing of a directory: one pass over its entries, sorted by the
// bytes of their names, each linked relative to the directory's address.
#include "fileservice/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ascii.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "fileservice/error_reply.h"

namespace dirserve::fileservice {

namespace {

struct Entry {
    std::string name; // the bytes as stored, never empty, never holding "/"
    bool isDirectory = false;
};

bool isSelfOrParent(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads every entry but "." and "..", from the caller's handle (which stays
// open). The type comes from the directory read; only an entry of unknown
// type costs a status read (of the entry itself, never through a link).
Result<std::vector<Entry>> readEntries(int dirFd) {
    constexpr std::size_t kReadBuffer = 32 * 1024;
    std::vector<char> buffer(kReadBuffer);
    std::vector<Entry> entries;
    for (;;) {
        ssize_t n = ::getdents64(dirFd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError("readdirent", errno);
        }
        if (n == 0) {
            break;
        }
        for (ssize_t at = 0; at < n;) {
            dirent64 d;
            // Records are packed, not aligned for the structure: copied out.
            std::memcpy(&d, buffer.data() + at, offsetof(dirent64, d_name));
            const char* name = buffer.data() + at + offsetof(dirent64, d_name);
            at += d.d_reclen;
            if (isSelfOrParent(name)) {
                continue;
            }
            Entry entry{std::string(name), d.d_type == DT_DIR};
            if (d.d_type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    const int e = errno;
                    if (e == ENOENT) {
                        continue; // vanished since the read
                    }
                    return systemError("lstat " + entry.name, e);
                }
                entry.isDirectory = S_ISDIR(st.st_mode);
            }
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

bool nameBefore(const Entry& a, const Entry& b) {
    // std::string compares its bytes as unsigned char, a prefix first.
    return a.name < b.name;
}

// The listing appends its links and names in place, without a string per entry.
void appendPercentEncoded(std::string& out, std::string_view path) {
    auto keep = [](unsigned char c) {
        if (isAlnum(static_cast<char>(c))) {
            return true;
        }
        return std::strchr("-._~$&+,/:;=@", c) != nullptr && c != '\0';
    };
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
}

void appendRelativeLink(std::string& out, std::string_view displayName) {
    if (displayName == "*") {
        out.push_back('*');
        return;
    }
    std::size_t at = out.size();
    appendPercentEncoded(out, displayName);
    std::string_view link = std::string_view(out).substr(at);
    std::string_view first = link.substr(0, link.find('/'));
    if (first.find(':') != std::string_view::npos) {
        out.insert(at, "./");
    }
}

void appendEscapedHtml(std::string& out, std::string_view text) {
    for (char ch : text) {
        switch (ch) {
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&#34;");
            break;
        case '\'':
            out.append("&#39;");
            break;
        default:
            out.push_back(ch);
        }
    }
}

} // namespace

void listDirectory(http::ResponseWriter& reply, const http::Request& request, int dirFd) {
    Result<std::vector<Entry>> read = readEntries(dirFd);
    if (!read) {
        if (request.log != nullptr) {
            request.log->write("http: error reading directory: " + read.error().message());
        }
        replyError(reply, "Error reading directory", 500, false);
        return;
    }
    std::vector<Entry>& entries = read.value();
    std::sort(entries.begin(), entries.end(), nameBefore);

    static constexpr std::string_view kHead = "<!doctype html>\n"
                                              "<meta name=\"viewport\" "
                                              "content=\"width=device-width\">\n"
                                              "<pre>\n";
    static constexpr std::string_view kTail = "</pre>\n";
    std::string body;
    std::size_t estimate = kHead.size() + kTail.size();
    for (const Entry& e : entries) {
        estimate += 3 * e.name.size() + 24;
    }
    body.reserve(estimate);
    body.append(kHead);
    std::string display;
    for (const Entry& e : entries) {
        display.assign(e.name);
        if (e.isDirectory) {
            display.push_back('/');
        }
        body.append("<a href=\"");
        appendRelativeLink(body, display);
        body.append("\">");
        appendEscapedHtml(body, display);
        body.append("</a>\n");
    }
    body.append(kTail);

    reply.headers().set(http::HeaderId::contentType, "text/html; charset=utf-8");
    reply.writeHeader(200);
    reply.write(body); // a client that has gone is no failure of ours
}

std::string relativeLink(std::string_view displayName) {
    std::string link;
    appendRelativeLink(link, displayName);
    return link;
}

std::string percentEncodePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    appendPercentEncoded(out, path);
    return out;
}

std::string escapeHtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscapedHtml(out, text);
    return out;
}

} // namespace dirserve::fileservice
