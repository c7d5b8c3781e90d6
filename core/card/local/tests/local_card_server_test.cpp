// The in-process card server's readers: take-over and duplicates, hiding of
// redirected readers, events in the order each sink sees them, the refresh
// of reader event 5, listings and counts, opening readers by name and by
// card number, and failing sinks.
// The tables name only the fields a case sets; the others keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "core/card/local/tests/local_test_util.h"

namespace vesk::local_test {
namespace {

using Events = std::vector<std::string>;

TEST_F(LocalServerTest, ReaderRulesAndTheEventsEachSinkSees) {
    const struct {
        const char* what;
        std::function<void(LocalServerTest&)> steps;
        Events events;
    } cases[] = {
        {"a type-4 device takes over a type-0 name silently",
         [](LocalServerTest& t) {
             auto* old = t.reader("A", kReaderPcsc);
             ASSERT_EQ(t.add(old), 0u);
             ASSERT_EQ(t.server_->add_reader("a", t.reader("a", kReaderTakesOver)), 0u);
             EXPECT_EQ(old->stops(), 1);
             std::uint32_t type = 0;
             EXPECT_EQ(t.open("A")->reader_type(type), 0u);
             EXPECT_EQ(type, std::uint32_t(kReaderTakesOver));
             EXPECT_EQ(t.count(), 1);
         },
         {"reader_in A"}},
        {"type 2 hides type 3 and shows it again when it goes",
         [](LocalServerTest& t) {
             ASSERT_EQ(t.add(t.reader("C1", kReaderRedirectedPcsc)), 0u);
             ASSERT_EQ(t.add(t.reader("B", kReaderHidesRedirected)), 0u);
             ASSERT_EQ(t.add(t.reader("C2", kReaderRedirectedPcsc)), 0u);
             EXPECT_EQ(t.visible(), (std::vector<std::pair<std::string, std::uint32_t>>{{"B", 2}}));
             EXPECT_EQ(t.count(), 3);
             ASSERT_EQ(t.server_->remove_reader("B"), 0u);
         },
         {"reader_in C1", "reader_out C1", "reader_in B", "reader_in C1", "reader_in C2", "reader_out B"}},
        {"a hidden reader leaves without an event",
         [](LocalServerTest& t) {
             ASSERT_EQ(t.add(t.reader("B", kReaderHidesRedirected)), 0u);
             ASSERT_EQ(t.add(t.reader("C", kReaderRedirectedPcsc)), 0u);
             ASSERT_EQ(t.server_->remove_reader("C"), 0u);
             EXPECT_EQ(t.count(), 1);
         },
         {"reader_in B"}},
        {"listings skip hidden and removed readers, the count includes hidden ones",
         [](LocalServerTest& t) {
             ASSERT_EQ(t.add(t.reader("A", kReaderPcsc)), 0u);
             ASSERT_EQ(t.add(t.reader("B", kReaderHidesRedirected)), 0u);
             ASSERT_EQ(t.add(t.reader("C", kReaderRedirectedPcsc)), 0u);
             ASSERT_EQ(t.add(t.reader("D", kReaderSoft)), 0u);
             ASSERT_EQ(t.server_->remove_reader("d"), 0u);
             EXPECT_EQ(t.visible(), (std::vector<std::pair<std::string, std::uint32_t>>{{"A", 0}, {"B", 2}}));
             EXPECT_EQ(t.count(), 3);
         },
         {"reader_in A", "reader_in B", "reader_in D", "reader_out D"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        connect();
        c.steps(*this);
        EXPECT_EQ(take_events(), c.events);
    }
}

TEST_F(LocalServerTest, EveryOtherDuplicateNameIsRefusedAndTheReaderUntouched) {
    const std::uint32_t types[] = {kReaderPcsc, kReaderSoft, kReaderHidesRedirected, kReaderRedirectedPcsc,
                                   kReaderTakesOver};
    for (std::uint32_t existing : types) {
        for (std::uint32_t fresh : types) {
            if (existing == kReaderPcsc && fresh == kReaderTakesOver) continue;
            SCOPED_TRACE(std::to_string(existing) + " then " + std::to_string(fresh));
            TearDown();
            SetUp();
            connect();
            auto* first = reader("R", existing);
            ASSERT_EQ(add(first), 0u);
            take_events();
            EXPECT_EQ(server_->add_reader("r", reader("r", fresh)), E_INVALID_PARAMETER);
            EXPECT_STREQ(VeskGetErrorDesc(), "Invalid parameter Reader \"r\" already exist!\n");
            EXPECT_EQ(first->stops(), 0);
            std::uint32_t type = 99;
            EXPECT_EQ(open("R")->reader_type(type), 0u);
            EXPECT_EQ(type, existing);
            EXPECT_EQ(count(), 1);
            EXPECT_EQ(take_events(), Events{});
        }
    }
    EXPECT_EQ(server_->add_reader("", reader("x", 0)), E_INVALID_PARAMETER);
    EXPECT_STREQ(VeskGetErrorDesc(), "Invalid parameter Reader name is empty");
    EXPECT_EQ(server_->add_reader("x", nullptr), E_INVALID_PARAMETER);
    EXPECT_STREQ(VeskGetErrorDesc(), "Invalid parameter Reader device interface is NULL");
    EXPECT_EQ(server_->remove_reader("nobody"), E_INVALID_PARAMETER);
    EXPECT_STREQ(VeskGetErrorDesc(), "Invalid parameter Unknown reader nobody was removed from the system");
}

TEST_F(LocalServerTest, ReaderEventFiveRefreshesFirstAndThenNeedsAName) {
    plan_.readers.emplace_back(reader("A", kReaderPcsc));
    start();
    EXPECT_EQ(take_events(), (Events{"reader_in A"}));
    plan_.driver->queue_add(reader("B", kReaderPcsc));
    EXPECT_EQ(server_->reader_event("", kReaderEventRefresh), E_INVALID_PARAMETER);
    EXPECT_STREQ(VeskGetErrorDesc(), "Invalid parameter Reader name is invalid");
    EXPECT_EQ(take_events(), (Events{"reader_in B"}));
    plan_.driver->queue_remove("A");
    EXPECT_EQ(server_->reader_event("B", kReaderEventRefresh), 0u);
    EXPECT_EQ(server_->reader_event("B", kReaderEventCertificateAdded), 0u);
    EXPECT_EQ(take_events(), (Events{"reader_out A", "reader_event B 5", "reader_event B 3"}));
    EXPECT_EQ(plan_.driver->refreshes(), 2);
}

TEST_F(LocalServerTest, OpeningReadersByNameAndByCard) {
    plan_.readers.emplace_back(reader("Alpha", kReaderPcsc, {.number = "N-1"}));
    plan_.readers.emplace_back(reader("Beta", kReaderSoft, {.number = "N-2"}));
    start();
    ASSERT_EQ(plan_.readers[0]->insert(iso_card("n-1")), 0u);
    ASSERT_EQ(plan_.readers[1]->insert(iso_card("N-2")), 0u);
    Ref<ICardReader> r;
    // Quiet: 3 and no text, no refresh.
    (void)VeskReportError(E_DATA_ERROR, "before");
    EXPECT_EQ(server_->open_reader("Gamma", 1, r.put()), E_NOT_FOUND);
    EXPECT_STREQ(VeskGetErrorDesc(), "");
    EXPECT_EQ(plan_.driver->refreshes(), 0);
    EXPECT_EQ(server_->open_reader("Gamma", 0, r.put()), E_READER_NOT_FOUND);
    EXPECT_STREQ(VeskGetErrorDesc(), "The named reader is not present No reader by this name");
    EXPECT_EQ(plan_.driver->refreshes(), 1);
    // A reader the refresh brings is found.
    plan_.driver->queue_add(reader("Gamma", kReaderPcsc));
    EXPECT_EQ(server_->open_reader("gamma", 0, r.put()), 0u);
    EXPECT_EQ(server_->open_reader("", 0, r.put()), E_INVALID_PARAMETER);
    EXPECT_EQ(server_->open_reader_excl("ALPHA", r.put()), 0u);
    EXPECT_EQ(r.get(), open("alpha").get());
    EXPECT_EQ(server_->open_reader_excl("Delta", r.put()), E_READER_NOT_FOUND);

    EXPECT_EQ(server_->open_reader_with_card("N-1", 0, r.put()), 0u) << VeskGetErrorDesc();
    LibString name;
    ASSERT_EQ(r->get_name(name.put()), 0u);
    EXPECT_STREQ(name.c_str(), "Alpha");
    EXPECT_EQ(server_->open_reader_with_card("n-2", 0, r.put()), 0u);
    ASSERT_EQ(r->get_name(name.put()), 0u);
    EXPECT_STREQ(name.c_str(), "Beta");
    EXPECT_EQ(server_->open_reader_with_card("N-3", 1, r.put()), E_NOT_FOUND);
    EXPECT_EQ(server_->open_reader_with_card("N-3", 0, r.put()), E_READER_NOT_FOUND);
    EXPECT_STREQ(VeskGetErrorDesc(),
                 "The named reader is not present No reader - that hosts a card with serial : N-3 - was found");
    EXPECT_EQ(server_->open_reader_with_card("", 0, r.put()), E_INVALID_PARAMETER);
    // No readers at all: the first listing call ends it.
    TearDown();
    SetUp();
    EXPECT_TRUE(visible().empty());
}

TEST_F(LocalServerTest, AFailingSinkIsDroppedAndTheOthersStillHearEverything) {
    connect();
    std::vector<std::string> log;
    Ref<RecordingSink> bad, good;
    bad.attach(new RecordingSink("bad", &log));
    good.attach(new RecordingSink("good", &log));
    bad->hook = [](const std::string& method, const std::string&) { return method == "card_in" ? 5500u : 0u; };
    ASSERT_EQ(server_->connect_manager(bad.get()), 0u);
    ASSERT_EQ(server_->connect_manager(good.get()), 0u);
    ASSERT_EQ(server_->connect_manager(good.get()), 0u); // once only
    auto* a = reader("A", kReaderPcsc);
    ASSERT_EQ(add(a), 0u);
    ASSERT_EQ(a->insert(iso_card("1")), 0u);
    ASSERT_EQ(a->remove_card(), 0u);
    EXPECT_EQ(log, (Events{"bad reader_in A", "good reader_in A", "bad card_in A", "good card_in A",
                           "good card_out A"}));
    EXPECT_EQ(server_->disconnect_manager(good.get()), 0u);
    EXPECT_EQ(server_->disconnect_manager(good.get()), 0u);
    EXPECT_EQ(server_->disconnect_manager(nullptr), E_INVALID_PARAMETER);
    EXPECT_EQ(server_->connect_manager(nullptr), E_INVALID_PARAMETER);
    log.clear();
    ASSERT_EQ(a->insert(iso_card("1")), 0u);
    EXPECT_EQ(log, Events{});
    EXPECT_EQ(take_events(), (Events{"reader_in A", "card_in A", "card_out A", "card_in A"}));
}

} // namespace
} // namespace vesk::local_test
