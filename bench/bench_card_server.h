#pragma once
// A card server for the benchmarks that drive the PC/SC driver: it answers
// every call with nothing to do; a benchmark overrides the reader and card
// reports it watches.
#include "core/card/card_interfaces.h"

namespace vesk::bench {

class NullCardServer : public ICardCardServerEx, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardServerEx, ICardCardServer>(this, id, out);
    }
    std::uint32_t connect_manager(ICardCallback*) override { return 0; }
    std::uint32_t disconnect_manager(ICardCallback*) override { return 0; }
    std::uint32_t get_reader_count(std::uint16_t&) override { return 0; }
    std::uint32_t list_readers(IBase**, std::uint32_t&, char**) override { return 2; }
    std::uint32_t open_reader(const char*, std::uint32_t, ICardReader**) override { return 503; }
    std::uint32_t open_reader_excl(const char*, ICardReader**) override { return 503; }
    std::uint32_t open_reader_with_card(const char*, std::uint32_t, ICardReader**) override { return 503; }
    std::uint32_t refresh_readers(std::uint32_t) override { return 0; }
    std::uint32_t stop_readers() override { return 0; }
    std::uint32_t start_readers() override { return 0; }
    std::uint32_t add_reader(const char*, ICardReaderDevice*) override { return 0; }
    std::uint32_t remove_reader(const char*) override { return 0; }
    std::uint32_t reader_event(const char*, std::uint32_t) override { return 0; }
    std::uint32_t card_in(const char*) override { return 0; }
    std::uint32_t card_out(const char*) override { return 0; }

protected:
    ~NullCardServer() override = default;
};

} // namespace vesk::bench
