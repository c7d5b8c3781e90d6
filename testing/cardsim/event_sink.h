#pragma once
// A card event sink for tests: every call becomes the method's name and
// "<reader>" (with " <code>" for reader_event) for the handler, whose answer
// is the call's result. Handlers run on the caller's thread (a card server's
// dispatcher, or an sCom thread across processes).
#include <functional>
#include <string>

#include "core/card/card_interfaces.h"

namespace vesk::cardsim {

class EventSink : public ICardCallback, public sComBase {
public:
    using Handler = std::function<std::uint32_t(const std::string& method, const std::string& what)>;
    explicit EventSink(Handler handler) : handler_(std::move(handler)) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCallback>(this, id, out);
    }
    std::uint32_t reader_in(const char* r) override { return note("reader_in", r); }
    std::uint32_t reader_out(const char* r) override { return note("reader_out", r); }
    std::uint32_t reader_event(const char* r, std::uint32_t code) override {
        return note("reader_event", std::string(r) + " " + std::to_string(code));
    }
    std::uint32_t card_in(const char* r) override { return note("card_in", r); }
    std::uint32_t card_out(const char* r) override { return note("card_out", r); }

protected:
    ~EventSink() override = default;

private:
    std::uint32_t note(const char* method, const std::string& what) { return handler_ ? handler_(method, what) : 0; }
    Handler handler_;
};

} // namespace vesk::cardsim
