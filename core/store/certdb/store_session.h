#pragma once
// One piece of work of this thread over the certificate stores (a whole
// certificate verification): each store it opens is opened once, and the
// same store object is handed to every later open of that name, with the
// store's registry key kept for its reads. It is one registry read scope:
// what another process writes meanwhile is seen by the next session, and
// this thread's own writes at once. Sessions nest; the outermost one counts.
#include <memory>

namespace vesk {

class CertStoreSession {
public:
    CertStoreSession();
    ~CertStoreSession();
    CertStoreSession(const CertStoreSession&) = delete;
    CertStoreSession& operator=(const CertStoreSession&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace vesk
