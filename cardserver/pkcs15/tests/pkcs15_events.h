#pragma once
// A card server without reader drivers and one event sink connected to it:
// what a profile made with the server reports through reader_event reaches
// the sink on the server's dispatcher, as it reaches clients.
#include <chrono>
#include <condition_variable>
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
    CardServerEvents() {
        EXPECT_EQ(create_card_server(std::span<const ReaderDriverFactory>{}, server_.put()), 0u) << VeskGetErrorDesc();
        sink_.attach(new cardsim::EventSink([this](const std::string& method, const std::string& what) {
            std::lock_guard g(m_);
            seen_.push_back(method + " " + what);
            cv_.notify_all();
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
        std::unique_lock g(m_);
        cv_.wait_for(g, std::chrono::seconds(20), [&] { return seen_.size() >= count; });
        return seen_;
    }
    // Everything sent before now: a marker event goes through the same
    // queue, and what came before it is returned without it.
    std::vector<std::string> all_so_far() {
        const std::size_t before = [&] {
            std::lock_guard g(m_);
            return seen_.size();
        }();
        EXPECT_EQ(server_->reader_event("marker", 99), 0u);
        std::unique_lock g(m_);
        cv_.wait_for(g, std::chrono::seconds(20), [&] {
            for (std::size_t i = before; i < seen_.size(); ++i)
                if (seen_[i] == "reader_event marker 99") return true;
            return false;
        });
        std::vector<std::string> out;
        for (const auto& e : seen_)
            if (e != "reader_event marker 99") out.push_back(e);
        return out;
    }

private:
    sComMember<ICardCardServerEx> server_;
    sComMember<cardsim::EventSink> sink_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
};

} // namespace vesk::pkcs15_test
