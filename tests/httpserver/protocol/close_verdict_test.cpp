// What becomes of a connection after each reply, from the facts alone.
#include "httpserver/protocol/close_verdict.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace dirserve::http {
namespace {

struct VerdictCase {
    const char* name;
    AfterReplyFacts facts;
    CloseVerdict verdict;
};

// googletest finds this overload by argument-dependent lookup, so a failing row shows its name
// instead of a dump of the struct's bytes.
void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.name;
}

AfterReplyFacts facts(bool close, bool silent = false, bool clientDone = false,
                      bool inputLeft = false) {
    AfterReplyFacts f;
    f.close = close;
    f.closeSilently = silent;
    f.clientDone = clientDone;
    f.inputLeft = inputLeft;
    return f;
}

// Close stays as the row gave it: facts(false) alone is keepAlive, yet with this flag it lingers,
// or closes at once if the client is done.
AfterReplyFacts lengthWrong(AfterReplyFacts f) {
    f.lengthWrong = true;
    return f;
}

class CloseVerdictTable : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(CloseVerdictTable, Decides) {
    EXPECT_EQ(closeVerdict(GetParam().facts), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseVerdictTable,
    ::testing::Values(VerdictCase{"persistent", facts(false), CloseVerdict::keepAlive},
                      VerdictCase{"server closes, client may still send", facts(true),
                                  CloseVerdict::lingerDraining},
                      VerdictCase{"client asked for the close, nothing left",
                                  facts(true, false, true), CloseVerdict::closeNow},
                      VerdictCase{"client asked for the close, input left",
                                  facts(true, false, true, true), CloseVerdict::lingerDraining},
                      VerdictCase{"unread request bytes may follow", facts(true, true),
                                  CloseVerdict::closeSilently},
                      VerdictCase{"unread request bytes, client done", facts(true, true, true),
                                  CloseVerdict::closeSilently},
                      VerdictCase{"body shorter than declared", lengthWrong(facts(false)),
                                  CloseVerdict::lingerDraining},
                      VerdictCase{"body short, client done", lengthWrong(facts(false, false, true)),
                                  CloseVerdict::closeNow}),
    [](const auto& param) {
        std::string name;
        for (const char* p = param.param.name; *p != '\0'; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

} // namespace
} // namespace dirserve::http
