// tests/server/http_server_test.cpp: the query parser of the request framework.
#include "server/http_server.hpp"

#include <gtest/gtest.h>

namespace qv::server {
namespace {

TEST(Query, SplitsDecodesAndIgnoresPiecesWithoutEquals) {
    struct Case {
        const char* target;
        Query want;
    };
    const Case cases[] = {
        {"/x?a=1&b&c=x+y%21", {{"a", "1"}, {"c", "x y!"}}},
        {"/x", {}},
        {"/x?", {}},
        {"/x?a=1&a=2", {{"a", "2"}}},      // a later duplicate wins
        {"/x?a=b=c", {{"a", "b=c"}}},      // split at the first "="
        {"/x?a%20b=1", {{"a%20b", "1"}}},  // the name is not decoded
        {"/x?k=%zz%4", {{"k", "%zz%4"}}},  // broken escapes stay as they are
        {"/x?n=%C3%A9t%C3%A9", {{"n", "\xC3\xA9t\xC3\xA9"}}},
        {"/x?n=%FF", {{"n", "\xEF\xBF\xBD"}}},  // not UTF-8: replacement character
        {"/x?e=", {{"e", ""}}},
        {"/x?a=1?b=2", {{"a", "1?b=2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(_q(c.target), c.want);
    }
}

}  // namespace
}  // namespace qv::server
