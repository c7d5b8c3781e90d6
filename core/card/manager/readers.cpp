// The reader functions: the in-process card server (soft EIDs) first, the
// session's card server second.
#include <new>

#include "core/card/manager/card_manager.h"
#include "core/card/manager/manager_impl.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"

namespace vesk {
namespace {

// Identifies our own iterator objects behind an IBase a caller hands back;
// nothing else answers it.
constexpr IID kReaderIterIid = make_guid("8C0B7E52-3A61-4D1F-9E07-5B2F4C8D6A13");

// The iterator of VeskListReaders: phase 1 walks the in-process card
// server, phase 2 the session's; `inner` is the iterator of the server
// being walked. One iterator is used by one thread at a time.
class ReaderIter final : public IBase, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (!out) return kSComNoInterface;
        if (id == IBase::iid || id == kReaderIterIid) {
            add_ref();
            *out = static_cast<IBase*>(this);
            return 0;
        }
        return kSComNoInterface;
    }

    int phase = 1;
    IBase* inner = nullptr; // one reference, or null

private:
    ~ReaderIter() override {
        if (inner) inner->release();
    }
};

std::uint32_t session_server(sComMember<ICardCardServer>& out) { return VeskGetCardServer(out.put()); }

std::uint32_t local_server(sComMember<ICardCardServer>& out) { return manager_detail::local_card_server(out.put()); }

// A reader by name or card number: a soft EID reader quietly (3: none),
// else the session's, which refreshes its readers once before 5504.
using OpenFn = std::uint32_t (ICardCardServer::*)(const char*, std::uint32_t, ICardReader**);
std::uint32_t open_from_both(OpenFn open, const char* what, ICardReader** out) {
    sComMember<ICardCardServer> local, server;
    if (std::uint32_t rc = local_server(local)) return rc;
    std::uint32_t rc = (local.get()->*open)(what, 1, out);
    if (rc != 3) return rc;
    if ((rc = session_server(server))) return rc;
    return (server.get()->*open)(what, 0, out);
}

} // namespace
} // namespace vesk

using namespace vesk;

std::uint32_t VeskListReaders(IBase** iterator, std::uint32_t* type, char** name) {
    if (!iterator || !type || !name) return VeskReportError(E_INVALID_PARAMETER, "VeskListReaders: no out parameter");
    sComMember<ReaderIter> it;
    if (!*iterator) {
        it.attach(new (std::nothrow) ReaderIter);
        if (!it) return VeskReportError(E_NO_MEMORY, "VeskListReaders");
        *iterator = it.get();
        it->add_ref(); // the caller's reference
    } else {
        IBase* mine = nullptr;
        if ((*iterator)->query_interface(kReaderIterIid, reinterpret_cast<void**>(&mine)) != 0 || !mine)
            return VeskReportError(E_ITERATOR_ERROR, "VeskListReaders: not a reader iterator");
        it.attach(static_cast<ReaderIter*>(mine));
    }
    if (it->phase == 1) {
        sComMember<ICardCardServer> local;
        if (std::uint32_t rc = local_server(local)) return rc;
        std::uint32_t rc = local->list_readers(&it->inner, *type, name);
        if (rc != 2) return rc;
        it->phase = 2;
    }
    sComMember<ICardCardServer> server;
    if (std::uint32_t rc = session_server(server)) return rc;
    std::uint32_t rc = server->list_readers(&it->inner, *type, name);
    if (rc == 2) {
        (*iterator)->release();
        *iterator = nullptr;
    }
    return rc;
}

std::uint32_t VeskReaderCount(std::uint16_t* count) {
    if (!count) return VeskReportError(E_INVALID_PARAMETER, "VeskReaderCount: no out parameter");
    sComMember<ICardCardServer> local, server;
    std::uint16_t soft = 0, session = 0;
    if (std::uint32_t rc = local_server(local)) return rc;
    if (std::uint32_t rc = local->get_reader_count(soft)) return rc;
    if (std::uint32_t rc = session_server(server)) return rc;
    if (std::uint32_t rc = server->get_reader_count(session)) return rc;
    *count = std::uint16_t(soft + session);
    return 0;
}

std::uint32_t VeskOpenReader(const char* name, ICardReader** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "VeskOpenReader: no out parameter");
    return open_from_both(&ICardCardServer::open_reader, name, out);
}

std::uint32_t vesk::VeskOpenReaderWithCard(const char* card_number, ICardReader** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "VeskOpenReaderWithCard: no out parameter");
    return open_from_both(&ICardCardServer::open_reader_with_card, card_number, out);
}

std::uint32_t VeskRefreshReaders(std::uint32_t flags) {
    sComMember<ICardCardServer> local;
    if (std::uint32_t rc = local_server(local)) return rc;
    if (std::uint32_t rc = local->refresh_readers(flags)) return rc;
    for (int attempt = 0;; ++attempt) {
        sComMember<ICardCardServer> server;
        if (std::uint32_t rc = session_server(server)) return rc;
        std::uint32_t rc = server->refresh_readers(flags);
        if (rc == 0) return 0;
        if (attempt == 1) return rc;
        // Every connection of the process is dropped before the one retry.
        server.reset();
        VeskExitCardServer();
    }
}
