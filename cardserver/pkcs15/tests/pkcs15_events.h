#pragma once
// A card server without reader drivers and one event sink connected to it:
// what a profile made with the server reports through reader_event reaches
// the sink on the server's dispatcher, as it reaches clients.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cardserver/server/card_server.h"
#include "testing/cardsim/event_sink.h"

namespace vesk::pkcs15_test {

class CardServerEvents {
public:
    CardServerEvents() : seen_(std::make_shared<Seen>()) {
        EXPECT_EQ(create_card_server(std::span<const ReaderDriverFactory>{}, server_.put()), 0u) << VeskGetErrorDesc();
        // The state is shared with the sink: the server's call of it may
        // still be on its way when the test ends.
        sink_.attach(new cardsim::EventSink([seen = seen_](const std::string& method, const std::string& what) {
            std::lock_guard g(seen->m);
            if (what == "marker 99") ++seen->markers;
            else seen->calls.push_back(method + " " + what);
            seen->cv.notify_all();
            return 0u;
        }));
        if (server_) {
            EXPECT_EQ(server_->connect_manager(sink_.get()), 0u) << VeskGetErrorDesc();
        }
    }
    ~CardServerEvents() {
        if (server_) (void)server_->disconnect_manager(sink_.get());
        server_.reset();
    }
    CardServerEvents(const CardServerEvents&) = delete;
    CardServerEvents& operator=(const CardServerEvents&) = delete;

    ICardCardServerEx* server() const { return server_.get(); }
    // The calls seen once `count` have arrived (or after a generous wait).
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock g(seen_->m);
        seen_->cv.wait_for(g, std::chrono::seconds(20), [&] { return seen_->calls.size() >= count; });
        return seen_->calls;
    }
    // Everything sent before now: a marker event goes through the same
    // queue after it, one sink call at a time.
    std::vector<std::string> all_so_far() {
        std::size_t before = 0;
        {
            std::lock_guard g(seen_->m);
            before = seen_->markers;
        }
        EXPECT_EQ(server_->reader_event("marker", 99), 0u);
        std::unique_lock g(seen_->m);
        seen_->cv.wait_for(g, std::chrono::seconds(20), [&] { return seen_->markers > before; });
        return seen_->calls;
    }

private:
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> calls;
        std::size_t markers = 0;
    };
    std::shared_ptr<Seen> seen_;
    sComMember<ICardCardServerEx> server_;
    sComMember<cardsim::EventSink> sink_;
};

} // namespace vesk::pkcs15_test
