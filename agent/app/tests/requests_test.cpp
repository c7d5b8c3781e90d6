// The command line's request URLs and the session fields made of them.
#include <gtest/gtest.h>

#include "agent/app/requests.h"

namespace vesk::agent {
namespace {

std::string text(const Field& f) { return narrow(field_text(f).value_or(u"<unterminated>")); }

TEST(AgentStartParsing, UrlsGiveTheirKindAndFields) {
    struct Case {
        std::string argument;
        ArgumentKind kind;
        std::string host, opt, other;
    };
    const std::string f767(767, 'h'), f768(768, 'h');
    const Case cases[] = {
        {"com-brovanta-auth://rac://srv.example/x=1&opt=fast", ArgumentKind::Rac, "srv.example/x=1", "opt=fast", ""},
        {"com-brovanta-auth://rac://opt1&a&b", ArgumentKind::Rac, "a", "opt1", ""},
        {"com-brovanta-auth://a&b&c&opt=v", ArgumentKind::Challenge, "a", "opt=v", "c"},
        {"com-brovanta-auth://opt=v&a&b&c", ArgumentKind::Challenge, "a", "opt=v", "c"},
        {"com-brovanta-auth://a&opt=v&b&c", ArgumentKind::Challenge, "a", "opt=v", "c"},
        {"com-brovanta-auth://a&opt=1&opt=2", ArgumentKind::Challenge, "a", "opt=2", ""},
        // The remote administration prefix is case-exact.
        {"com-brovanta-auth://RAC://srv&opt", ArgumentKind::Challenge, "RAC://srv", "opt", ""},
        {"com-brovanta-auth://", ArgumentKind::Challenge, "", "", ""},
        {"COM-brovanta-auth://a", ArgumentKind::Other, "", "", ""},
        {"/usr/bin/kvapp", ArgumentKind::Other, "", "", ""},
        {"installeid", ArgumentKind::InstallEID, "", "", ""},
        {"INSTALLEID", ArgumentKind::InstallEID, "", "", ""},
        {"com-brovanta-auth://" + f767, ArgumentKind::Challenge, f767, "", ""},
        {"com-brovanta-auth://" + f768, ArgumentKind::TooLong, "", "", ""},
        {"com-brovanta-auth://rac://" + f767, ArgumentKind::Rac, f767, "", ""},
        {"com-brovanta-auth://rac://a&opt" + f767, ArgumentKind::TooLong, "", "", ""},
        // The argument's working buffer: 1023 units.
        {"com-brovanta-auth://a&" + std::string(500, 'b') + "&" + std::string(500, 'c'), ArgumentKind::Challenge,
         "a", "", std::string(500, 'c')},
        {"com-brovanta-auth://a&" + std::string(501, 'b') + "&" + std::string(501, 'c'), ArgumentKind::TooLong, "",
         "", ""},
        // Not UTF-8.
        {"com-brovanta-auth://\xff", ArgumentKind::TooLong, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument.substr(0, 60));
        const ParsedArgument p = parse_argument(c.argument);
        ASSERT_EQ(p.kind, c.kind);
        if (c.kind == ArgumentKind::Rac) {
            ASSERT_TRUE(p.rac);
            EXPECT_EQ(text(p.rac->HOST), c.host);
            EXPECT_EQ(text(p.rac->OPT), c.opt);
        } else if (c.kind == ArgumentKind::Challenge) {
            ASSERT_TRUE(p.challenge);
            EXPECT_EQ(text(p.challenge->HOST), c.host);
            EXPECT_EQ(text(p.challenge->OPT), c.opt);
            EXPECT_EQ(text(p.challenge->OTHER), c.other);
        } else {
            EXPECT_FALSE(p.rac);
            EXPECT_FALSE(p.challenge);
        }
    }
}

TEST(AgentStartParsing, RecordsKeepTheirByteLayout) {
    EXPECT_EQ(offsetof(wChallangeData, HOST), 0u);
    EXPECT_EQ(offsetof(wChallangeData, OPT), 1536u);
    EXPECT_EQ(offsetof(wChallangeData, OTHER), 3072u);
    EXPECT_EQ(offsetof(wRacData, OPT), 1536u);
    Field f;
    EXPECT_TRUE(set_field(f, std::u16string(767, u'x')));
    EXPECT_EQ(field_text(f)->size(), 767u);
    EXPECT_FALSE(set_field(f, std::u16string(768, u'x')));
    for (auto& unit : f) unit = u'y';
    EXPECT_FALSE(field_text(f).has_value());
}

TEST(AgentThreadsFields, HostAndOptGiveTheSessionFields) {
    struct Case {
        std::u16string host, opt;
        const char *h;
        std::uint32_t port;
        const char *location, *cookie, *o;
    };
    const Case cases[] = {
        {u"host:8443/path=value", u"opt=x=y", "host", 8443, "path", "value", "x=y"},
        {u"host/path=value", u"opt", "host", 443, "path", "value", "opt"},
        {u"justhost", u"", "justhost", 443, "justhost", "justhost", ""},
        {u"host:9/onlypath", u"opt=", "host", 9, "onlypath", "onlypath", ""},
        {u"host:abc/p=c", u"", "host", 0, "p", "c", ""},
        {u"host:99999999999/p=c", u"", "host", 0xFFFFFFFFu, "p", "c", ""},
        {u"h/a=b=c", u"", "h", 443, "a", "b=c", ""},
        {u"h/a/b=c", u"", "h", 443, "a/b", "c", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.host));
        const SessionFields f = session_fields(c.host, c.opt);
        EXPECT_EQ(narrow(f.HOST), c.h);
        EXPECT_EQ(f.PORT, c.port);
        EXPECT_EQ(narrow(f.LOCATION), c.location);
        EXPECT_EQ(narrow(f.COOKIE), c.cookie);
        EXPECT_EQ(narrow(f.OPT), c.o);
    }
}

} // namespace
} // namespace vesk::agent
