// The meaning of a request head's fields (RFC 9110 and RFC 9112): Host,
// Content-Length and Transfer-Encoding (how the body is framed), Expect and
// Connection, and which versions and request forms are served. Reads header
// fields the head syntax has already accepted, and says which fault, if any,
// decides the reply.
#pragma once

#include <cstdint>
#include <string_view>

#include "httpserver/protocol/header_names.h"
#include "httpserver/protocol/request_head.h"

namespace dirserve::http {

// The meaning of the fields taken one at a time, as the head syntax finds
// them, for a head whose method, target and version are set already.
class FieldMeaning {
  public:
    explicit FieldMeaning(RequestHead& head) : head_(head) {}

    // The next field in the order sent, name and value as the syntax gave
    // them. A name of a length or a first letter no field read here has
    // (most of what browsers send) is passed over without a call.
    void take(std::string_view name, std::string_view value) {
        if (name.size() < 64 && (kRequestHeaderIndex.lengths >> name.size() & 1U) != 0 &&
            (kRequestHeaderIndex.firstLetters >> (name[0] & 0x1f) & 1U) != 0) {
            takeOfReadLength(name, value);
        }
    }

    // The next field, whose name is known to be "Host".
    void takeHost(std::string_view value) {
        ++hostCount_;
        keep(RequestHeaderId::host, value);
    }

    // Once every field is taken (none at all: noFields): fills the fields of
    // head beyond the request line (body framing, content length, Expect,
    // Connection, preface, ambiguous framing, the headers picked out) and
    // returns the first fault, checked in this order (it decides the reply of
    // a head with several): two different Content-Length values (400); two
    // Host fields (400); on HTTP/1.1 and later a Transfer-Encoding other than
    // one "chunked" (501); a Content-Length not a decimal up to 2^63-1 (400);
    // a major version other than 1, but for "PRI * HTTP/2.0" (505); no Host
    // on HTTP/1.1 and later, but for the preface and CONNECT (missingHost); a
    // Host with bytes a host cannot hold (malformedHost). none: the head is
    // served; after a fault head is only partly filled.
    HeadFault finish(bool noFields);

  private:
    // take for a name of a length and a first letter some field read here
    // has.
    void takeOfReadLength(std::string_view name, std::string_view value);

    // The first value of a picked-out header, for a name told to be its.
    void keep(RequestHeaderId id, std::string_view value) {
        const auto bit = static_cast<std::uint8_t>(1U << static_cast<int>(id));
        if ((head_.known.seen & bit) == 0) {
            head_.known.values[static_cast<int>(id)] = value;
            head_.known.seen = static_cast<std::uint8_t>(head_.known.seen | bit);
        }
    }

    // The body's framing from Content-Length and Transfer-Encoding, when
    // either was sent: the first of their faults, or none.
    HeadFault frameBody(bool http11);

    RequestHead& head_;
    std::size_t hostCount_ = 0;
    std::size_t teCount_ = 0;
    std::string_view te_;
    bool haveLength_ = false;
    bool lengthConflict_ = false;
    std::string_view length_;
    bool haveExpect_ = false;
    bool haveConnection_ = false;
};

// True when the comma-separated list value holds token, letter case ignored.
bool hasToken(std::string_view value, std::string_view token);

} // namespace dirserve::http
