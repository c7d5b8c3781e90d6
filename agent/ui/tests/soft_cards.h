/*
 * Keeps a list of reader names that a test edits with insert and remove, and answers counting and
 * listing from it, while opening a reader goes on to the card server. Callbacks are only stored
 * and counted, so a change of the list notifies nobody by itself. One mutex guards both lists.
 */
#pragma once
// The readers of a card server in which a test has "inserted" cards: the
// card manager as the agent's dialogs and sessions see it, over the soft
// readers of the test's root.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/certmove/cert_mover.h"

namespace vesk::agent::dialogs::testing {

class SoftCards final : public certmove::CardAccess {
public:
    // Takes no reference to the server, which must outlive this object.
    explicit SoftCards(ICardCardServerEx* server) : server_(server) {}
    std::uint32_t register_callback(const char* name, ICardCallback* callback) override {
        std::lock_guard<std::mutex> g(lock_);
        callbacks_.emplace_back(name, callback);
        return 0;
    }
    std::uint32_t unregister_callback(const char* name) override {
        std::lock_guard<std::mutex> g(lock_);
        // Drops every entry of that name: after two registrations under one name, registered()
        // goes from 2 to 0. An unknown name also returns 0.
        std::erase_if(callbacks_, [&](const auto& e) { return e.first == name; });
        return 0;
    }
    std::uint32_t reader_count(std::uint16_t& count) override {
        std::lock_guard<std::mutex> g(lock_);
        count = std::uint16_t(inserted_.size());
        return 0;
    }
    std::uint32_t list_readers(std::vector<std::string>& names) override {
        std::lock_guard<std::mutex> g(lock_);
        names = inserted_;
        return 0;
    }
    // Doesn't look at inserted_, so a removed reader is still passed to the server. No lock is
    // needed, as server_ doesn't change after construction.
    std::uint32_t open_reader(const char* name, ICardReader** out) override {
        return server_->open_reader(name, 0, out);
    }
    void insert(const std::string& reader) {
        std::lock_guard<std::mutex> g(lock_);
        inserted_.push_back(reader);
    }
    void remove(const std::string& reader) {
        std::lock_guard<std::mutex> g(lock_);
        std::erase(inserted_, reader);
    }
    std::size_t registered() {
        std::lock_guard<std::mutex> g(lock_);
        return callbacks_.size();
    }

private:
    ICardCardServerEx* server_;
    std::mutex lock_;
    std::vector<std::string> inserted_;
    std::vector<std::pair<std::string, ICardCallback*>> callbacks_;
};

} // namespace vesk::agent::dialogs::testing
