#pragma once
// A scope in which the calling thread writes no trace lines at all (nested
// scopes count): for steps whose failures must not tell a reader of the log
// which check failed. Other threads trace as before.
namespace vyx {

class DbgQuietScope {
public:
    DbgQuietScope() noexcept;
    ~DbgQuietScope();
    DbgQuietScope(const DbgQuietScope&) = delete;
    DbgQuietScope& operator=(const DbgQuietScope&) = delete;
};

} // namespace vyx
