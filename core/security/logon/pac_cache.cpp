/*
 * Moves encoded PACs between the local directory, a registry cache and the credential providers of
 * a logon context. GetPacList gathers the list, turning to PacFromCache when no directory object
 * yielded its attribute. ProcessPacs and ProcessPacsWithKey turn such a list into new providers,
 * while RefreshPacs runs the whole path: gather, compare with the cache, update or add providers,
 * store. Reader, comparer and deleter of an entry walk its numbered values from Pac0 to the first
 * one they cannot get, so the numbering must stay without gaps. Called functions report 0 for
 * success, and a bad certificate or PAC is usually skipped rather than ending the run.
 */
#include "core/security/logon/pac_cache.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "core/cert/x509cert/name.h"
#include "core/messages/pac/pac.h"
#include "core/runtime/base/errors.h"
#include "core/store/directory/directory.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

using vyx::CfgKey;
using vyx::CfgKeyPtr;

// PacFromCache gives this one code for every miss: the cache key does not open, the user has no
// entry, or Pac0 cannot be read.
constexpr std::uint32_t kNotCached = 102;

CfgKeyPtr open_cache(std::uint32_t flags) {
    CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Qorvel", "Holtrane", "PacCache", flags) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: Cannot open \"PacCache\" in registry\n");
        return nullptr;
    }
    return CfgKeyPtr(k);
}

// Stays silent on failure because a missing entry is normal for some callers: PacStoreInCache
// takes null as the sign that it must make room and create the entry.
CfgKeyPtr open_user(CfgKey cache, const std::string& user, std::uint32_t flags) {
    CfgKey k = nullptr;
    if (vyx::CfgOpenSubKey(cache, user.c_str(), flags, &k) != vyx::CfgOk) return nullptr;
    return CfgKeyPtr(k);
}

std::string pac_name(std::size_t i) { return "Pac" + std::to_string(i); }

// A PAC value of at most kPacValueMax bytes.
bool read_pac(CfgKey user, const std::string& name, Buffer& out) {
    std::uint32_t type = 0, size = 0;
    // The first query passes no buffer and only learns the size, so the limit is checked before
    // anything is allocated. A value of 32768 bytes passes, one of 32769 fails just like a missing
    // value.
    if (vyx::CfgQueryValue(user, name.c_str(), &type, nullptr, &size) != vyx::CfgOk || size > kPacValueMax)
        return false;
    if (out.resize(size)) return false;
    // An empty value is a successful read of an empty buffer; there is nothing to fetch, so the
    // second query is left out.
    if (size == 0) return true;
    // The size is compared again because the value may have changed since the first query; a
    // shorter one would leave part of the buffer unfilled.
    return vyx::CfgQueryValue(user, name.c_str(), &type, out.data, &size) == vyx::CfgOk && size == out.size;
}

// LastUsed as a time: only an 8-byte value is one; anything else counts 0.
std::int64_t last_used(CfgKey user) {
    std::uint8_t bytes[8] = {};
    std::uint32_t type = 0, size = 0;
    // Only the length is checked, not the type: PacStoreInCache writes these eight bytes under the
    // DWORD type. Because of the 0 returned here, an entry without a usable date sorts as very old
    // in make_room.
    if (vyx::CfgQueryValue(user, "LastUsed", &type, nullptr, &size) != vyx::CfgOk || size != sizeof bytes) {
        VESK_TRACE(TRC_ERROR, "VESK: Cannot get \"LastUsed\" from registry\n");
        return 0;
    }
    if (vyx::CfgQueryValue(user, "LastUsed", &type, bytes, &size) != vyx::CfgOk) return 0;
    std::uint64_t v = 0;
    // Byte 0 is the lowest, so the loop starts at the top: bytes 2, 1, 0, 0, 0, 0, 0, 0 give 1 *
    // 256 + 2 = 258, on a host of either byte order.
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
    return static_cast<std::int64_t>(v);
}

// Deletion goes through the setter, with null data and length 0 standing for removal.
bool delete_value(CfgKey user, const std::string& name) {
    return vyx::CfgSetValue(user, name.c_str(), vyx::CfgTypeBinary, 0, 0, nullptr, 0) == vyx::CfgOk;
}

// Deletes Pac<first>, Pac<first+1>, ... while they exist.
void delete_pacs_from(CfgKey user, std::size_t first) {
    for (std::size_t i = first;; ++i) {
        const std::string name = pac_name(i);
        std::uint32_t type = 0, size = 0;
        // Only existence matters here, so a value too large for read_pac is deleted too. The first
        // missing number ends the walk; values beyond a gap would stay.
        if (vyx::CfgQueryValue(user, name.c_str(), &type, nullptr, &size) != vyx::CfgOk) return;
        if (!delete_value(user, name)) {
            VESK_TRACE(TRC_ERROR, "VESK: Can't clear \"%s\" in registry\n", name.c_str());
            return;
        }
    }
}

// Makes room for one more user: the users written longest ago go first,
// whatever their dates, until fewer than kPacCacheUsers remain.
void make_room(CfgKey cache) {
    std::vector<std::string> names;
    if (vyx::CfgListSubKeys(cache, &names) != vyx::CfgOk) return;
    // Besides sparing the work, this return keeps the subtraction for the excess below from
    // wrapping: past it there are at least kPacCacheUsers names, each of which gets one entry in
    // the dated list.
    if (names.size() < kPacCacheUsers) return;
    std::vector<std::pair<std::int64_t, std::string>> dated;
    for (const std::string& name : names) {
        CfgKeyPtr user = open_user(cache, name, 0);
        if (!user) VESK_TRACE(TRC_ERROR, "VESK: Cannot select \"%s\" in registry\n", name.c_str());
        // A user whose key does not open stays in the list with date 0, so it still counts towards
        // the limit and is among the first to be deleted.
        dated.emplace_back(user ? last_used(user.get()) : 0, name);
    }
    std::sort(dated.begin(), dated.end());
    // One place is left for the caller's new user: 10 entries give 10 - 9 = 1 deletion, 12 give 3.
    // The pairs sort by date first, then by name.
    const std::size_t excess = dated.size() - (kPacCacheUsers - 1);
    for (std::size_t i = 0; i < excess; ++i) {
        if (vyx::CfgDeleteTree(cache, dated[i].second.c_str()) != vyx::CfgOk)
            VESK_TRACE(TRC_ERROR, "VESK: Can't clear \"%s\" in registry\n", dated[i].second.c_str());
    }
}

} // namespace

// Opens the cache for writing although it mainly reads, since an entry without a readable first
// PAC is deleted on the way out.
std::uint32_t PacFromCache(const CContext2& context, PacList& out) {
    CfgKeyPtr cache = open_cache(vyx::CfgFlagWrite | vyx::CfgFlagCreate);
    if (!cache) return kNotCached;
    CfgKeyPtr user = open_user(cache.get(), context.identifier, 0);
    if (!user) {
        VESK_TRACE(TRC_ERROR, "VESK: PAC for user \"%s\" not found in cache\n", context.identifier.c_str());
        return kNotCached;
    }
    std::size_t found = 0;
    for (;; ++found) {
        const std::string name = pac_name(found);
        Buffer pac;
        // This failure is the normal end of the list, so the trace appears after a successful read
        // as well. With Pac0 and Pac1 readable and no Pac2, the loop stops at found == 2, which is
        // also the number of PACs appended.
        if (!read_pac(user.get(), name, pac)) {
            VESK_TRACE(TRC_ERROR, "VESK: Cannot get \"%s\" from registry\n", name.c_str());
            break;
        }
        VESK_TRACE(TRC_FLOW, "VESK: Found PAC %d in cache , %d bytes\n", int(found), int(pac.size));
        out.push_back(std::move(pac));
    }
    if (found > 0) return 0;
    // The handle on the entry is let go before the tree under it is deleted.
    user.reset();
    (void)vyx::CfgDeleteTree(cache.get(), context.identifier.c_str());
    return kNotCached;
}

void PacStoreInCache(const CContext2& context, const PacList& pacs, std::int64_t now) {
    CfgKeyPtr cache = open_cache(vyx::CfgFlagWrite | vyx::CfgFlagCreate);
    if (!cache) return;
    // Tried without the create flag first, so that refreshing a user who already has an entry
    // never evicts anybody; only a new user goes through make_room.
    CfgKeyPtr user = open_user(cache.get(), context.identifier, vyx::CfgFlagWrite);
    if (!user) {
        make_room(cache.get());
        user = open_user(cache.get(), context.identifier, vyx::CfgFlagWrite | vyx::CfgFlagCreate);
        if (!user) {
            VESK_TRACE(TRC_ERROR, "VESK: Cannot create \"%s\" in registry\n", context.identifier.c_str());
            return;
        }
    }
    for (std::size_t i = 0; i < pacs.size(); ++i) {
        const std::string name = pac_name(i);
        if (vyx::CfgSetValue(user.get(), name.c_str(), vyx::CfgTypeBinary, 0, 0, pacs[i].data,
                             static_cast<std::uint32_t>(pacs[i].size)) != vyx::CfgOk) {
            VESK_TRACE(TRC_ERROR, "VESK: Cannot set \"%s\" in registry\n", name.c_str());
            // Leaves before the date is written: an existing entry keeps its old LastUsed, and a
            // new one has none and counts as date 0.
            return;
        }
    }
    // Drops what a longer earlier list left behind. If three PACs were cached and two are stored
    // now, Pac0 and Pac1 are overwritten and Pac2 goes; otherwise PacFromCache would still return
    // it.
    delete_pacs_from(user.get(), pacs.size());
    std::uint8_t bytes[8];
    std::uint64_t v = static_cast<std::uint64_t>(now);
    // Lowest byte first, the order last_used reads back: 258 becomes 2, 1 and six zeros.
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    if (vyx::CfgSetValue(user.get(), "LastUsed", vyx::CfgTypeDword, 0, 0, bytes, sizeof bytes) != vyx::CfgOk)
        VESK_TRACE(TRC_ERROR, "VESK: Cannot set \"LastUsed\" in registry\n");
}

// Compares whole encoded PACs byte by byte and ignores their position. The test runs one way only:
// cached PACs that the list no longer has do not count, and an empty list gives false.
bool PacCheckCache(const CContext2& context, const PacList& pacs) {
    CfgKeyPtr cache = open_cache(0);
    if (!cache) return false;
    CfgKeyPtr user = open_user(cache.get(), context.identifier, 0);
    if (!user) {
        VESK_TRACE(TRC_ERROR, "VESK: Cannot locate %s in \"PacCache\"\n", context.identifier.c_str());
        return false;
    }
    bool fresh = false;
    for (std::size_t i = 0; i < pacs.size(); ++i) {
        VESK_TRACE(TRC_FLOW, "VESK: Check PAC %d in list\n", int(i));
        for (std::size_t j = 0;; ++j) {
            Buffer cached;
            // Running out of cached values means no match. As read_pac also fails on an oversized
            // value, PACs stored after such a value are not seen and count as new.
            if (!read_pac(user.get(), pac_name(j), cached)) {
                VESK_TRACE(TRC_FLOW, "VESK: PAC %d is new\n", int(i));
                fresh = true;
                break;
            }
            if (cached.size == pacs[i].size &&
                (cached.size == 0 || std::memcmp(cached.data, pacs[i].data, cached.size) == 0)) {
                VESK_TRACE(TRC_FLOW, "VESK: Match %d in cache\n", int(j));
                break;
            }
        }
    }
    return fresh;
}

bool GetPacList(CContext2& context, const CertList& certs, PacList& out) {
    out.clear();
    // The two counts differ: sources counts objects whose userPac attribute was read and decides
    // whether the cache is asked; users counts names obtained, plus one for a cache hit, and
    // decides the result.
    int users = 0, sources = 0;
    for (const Ref<ICertCertificate>& cert : certs) {
        Ref<ICertName> subject;
        LibString text;
        if (cert->get_subject(subject.put()) || !subject || subject->to_string(text.put()) || !text.get()) continue;
        VESK_TRACE(TRC_FLOW, "VESK: Looking for pac object: %s\n", text.c_str());
        Ref<IDsObject> root;
        Ref<IDsContainer> container;
        if (VeskDsOpenObject("local:///", nullptr, root.put()) ||
            !(container = root.query<IDsContainer>())) {
            VESK_TRACE(TRC_INFO, "VESK: Database error looking for Qorvel user - %x\n", 0u);
            continue;
        }
        Ref<IDsObject> user;
        if (std::uint32_t rc = container->open_object(text.c_str(), nullptr, user.put())) {
            // Only a definite "no such object" drops the cached PACs. Any other error leaves them
            // alone, so the fallback below can still serve the user while the directory fails.
            if (rc == E_NO_SUCH_OBJECT) {
                VESK_TRACE(TRC_FLOW, "VESK: Qorvel user not found.\n");
                ClearPacCache(context, text.c_str());
            } else {
                VESK_TRACE(TRC_INFO, "VESK: Database error looking for Qorvel user - %x\n", rc);
            }
            continue;
        }
        VESK_TRACE(TRC_FLOW, "VESK: Found PAC(s) for user '%s'\n", text.c_str());
        DsValueList values;
        if (user->get_attribute_value("userPac", values.get()) == 0) {
            VESK_TRACE(TRC_FLOW, "VESK: Found %d PACs\n", int(values.size()));
            for (std::size_t i = 0; i < values.size(); ++i) {
                Buffer b;
                const auto v = values.at(i);
                if (b.assign(v.data(), v.size()) == 0) out.push_back(std::move(b));
            }
            ++sources;
        }
        LibString name;
        if (user->get_name(name.put()) == 0) {
            // Each user found overwrites this, so with several certificates the last one whose
            // name can be read stays.
            context.logon_server = name.c_str();
            VESK_TRACE(TRC_FLOW, "VESK: Setting DB URL to %s\n", name.c_str());
            ++users;
        }
    }
    VESK_TRACE(TRC_FLOW, "VESK: User found: %d, PAC found: %d\n", users, sources);
    if (sources == 0) {
        VESK_TRACE(TRC_FLOW, "VESK: Checking cache for PACs\n");
        PacList cached;
        if (PacFromCache(context, cached) == 0) {
            for (Buffer& b : cached) out.push_back(std::move(b));
            context.cache_status = 1;
            VESK_TRACE(TRC_FLOW, "VESK: PAC found in cache\n");
            ++users;
        }
    }
    VESK_TRACE(TRC_FLOW, "VESK: Returning %s\n", users ? "TRUE" : "FALSE");
    return users > 0;
}

// Appends without looking for a provider that already covers the same issuer, so a second call
// with the same list adds a second set; RefreshPacs is the one that updates in place.
std::size_t ProcessPacs(CContext2& context, const PacList& pacs) {
    std::size_t made = 0;
    for (const Buffer& bytes : pacs) {
        Ref<IQorvPrivilegeAttributeCertificate> pac;
        if (VeskLoadPrivilegeAttributeCertificate(bytes, pac.put()) || !pac) continue;
        Ref<ICertName> issuer;
        LibString issuer_text;
        if (pac->get_issuer(issuer.put()) || !issuer || issuer->to_string(issuer_text.put())) continue;
        VESK_TRACE(TRC_FLOW, "VESK: Process PAC %s.\n", issuer_text.c_str());
        CCredentialProvider* provider = nullptr;
        if (CCredentialProvider::create(pac.get(), issuer_text.c_str(), &provider)) continue;
        context.providers.push_back(Ref<ICredentialProvider>::adopt(provider));
        ++made;
    }
    return made;
}

// Returns 0 when the unforced comparison finds nothing new, 1 after a full pass, and otherwise the
// code of the step that failed. PACs that GetPacList took from the cache match themselves in
// PacCheckCache, so while the directory is out of reach an unforced call normally ends with 0.
std::uint32_t CContext2::RefreshPacs(ISecCredentials* credentials, bool with_key, bool force) {
    CertList certs;
    if (GetCertList(credentials, certs)) VESK_TRACE(TRC_ERROR, "VESK: GetCertList failed.\n");
    PacList pacs;
    (void)GetPacList(*this, certs, pacs);
    if (!force) {
        VESK_TRACE(TRC_FLOW, "VESK: Checking PAC cache.\n");
        if (!PacCheckCache(*this, pacs)) return 0;
    }
    Ref<IAlgPrivateKey> key;
    // The key is fetched before the loop, so a missing credential or key ends the call before any
    // PAC has been applied to a provider.
    if (with_key) {
        VESK_TRACE(TRC_FLOW, "VESK: Get private key from credential.\n");
        Ref<IBase> object;
        if (!credentials) return VeskReportError(E_INVALID_PARAMETER, "%s", "No credential");
        if (std::uint32_t rc = credentials->lookup("auth", kCredPrivateKey, object.put())) return rc;
        if (!(key = object.query<IAlgPrivateKey>())) return VeskReportError(E_INTERNAL, "\"auth\" is no private key");
    }
    for (const Buffer& bytes : pacs) {
        Ref<IQorvPrivilegeAttributeCertificate> pac;
        if (VeskLoadPrivilegeAttributeCertificate(bytes, pac.put()) || !pac) continue;
        Ref<ICertName> issuer, subject;
        LibString issuer_text, subject_text;
        if (pac->get_issuer(issuer.put()) || !issuer || issuer->to_string(issuer_text.put()) ||
            pac->get_subject(subject.put()) || !subject || subject->to_string(subject_text.put()))
            continue;
        VESK_TRACE(TRC_FLOW, "VESK: Update PAC from %s (subject: '%s').\n", issuer_text.c_str(), subject_text.c_str());
        if (key) {
            VESK_TRACE(TRC_FLOW, "VESK: Open PAC with private key\n");
            // A PAC the key does not open is skipped. The object opened here feeds the providers,
            // while the cache later gets the bytes held in the list.
            if (pac->decrypt_with_user_key(key.get())) continue;
        }
        bool matched = false;
        for (const Ref<ICredentialProvider>& p : providers) {
            LibString name, owner;
            // An error from a provider ends the whole call, and earlier PACs stay applied. The
            // store at the end is then not reached, so PACs that were new still count as new at
            // the next comparison.
            if (std::uint32_t rc = p->get_name(name.put())) return rc;
            if (std::uint32_t rc = p->get_subject(owner.put())) return rc;
            // Issuer and subject must both agree, ignoring ASCII case. There is no break after a
            // match, so every provider with this pair is updated.
            if (strcasecmp(name.c_str(), issuer_text.c_str()) != 0 ||
                strcasecmp(owner.c_str(), subject_text.c_str()) != 0)
                continue;
            VESK_TRACE(TRC_FLOW, "VESK: Updating a credentialprovider with PAC\n");
            if (std::uint32_t rc = p->update(pac.get())) return rc;
            matched = true;
        }
        if (matched) continue;
        VESK_TRACE(TRC_FLOW, "VESK: PAC not found; adding new PAC to credential.\n");
        CCredentialProvider* made = nullptr;
        if (CCredentialProvider::create(pac.get(), issuer_text.c_str(), &made)) continue;
        // Added only after the loop over the providers has ended, since growing the vector inside
        // it would invalidate its iterators. A later PAC in the list with the same names then
        // updates this provider.
        providers.push_back(Ref<ICredentialProvider>::adopt(made));
    }
    // An empty list would write an entry without PACs, which can evict a
    // user whose PACs are cached.
    if (!pacs.empty()) PacStoreInCache(*this, pacs, static_cast<std::int64_t>(std::time(nullptr)));
    return 1;
}

std::size_t ProcessPacsWithKey(CContext2& context, const PacList& pacs, ISecCredentials* credentials) {
    Ref<IBase> object;
    Ref<IAlgPrivateKey> key;
    if (!credentials || credentials->lookup("auth", kCredPrivateKey, object.put()) ||
        !(key = object.query<IAlgPrivateKey>())) {
        // No key, no provider: the count is 0, never the lookup's code.
        VESK_TRACE(TRC_ERROR, "VESK: ProcessPacs finds no private key\n");
        return 0;
    }
    std::size_t made = 0;
    for (const Buffer& bytes : pacs) {
        Ref<IQorvPrivilegeAttributeCertificate> pac;
        if (VeskLoadPrivilegeAttributeCertificate(bytes, pac.put()) || !pac) {
            VESK_TRACE(TRC_ERROR, "VESK: ProcessPacs can't decode PAC.\n");
            continue;
        }
        Ref<ICertName> issuer;
        LibString issuer_text;
        if (pac->get_issuer(issuer.put()) || !issuer || issuer->to_string(issuer_text.put())) continue;
        VESK_TRACE(TRC_FLOW, "VESK: ProcessPacs %s.\n", issuer_text.c_str());
        // Opening comes before the provider is made, so a PAC meant for another key costs only its
        // own turn and the rest are still tried.
        if (std::uint32_t rc = pac->decrypt_with_user_key(key.get())) {
            VESK_TRACE(TRC_ERROR, "VESK: ProcessPacs can't open PAC. Error: %x\n", rc);
            continue;
        }
        CCredentialProvider* provider = nullptr;
        if (CCredentialProvider::create(pac.get(), issuer_text.c_str(), &provider)) continue;
        context.providers.push_back(Ref<ICredentialProvider>::adopt(provider));
        ++made;
    }
    return made;
}

void ClearPacCache(CContext2& context, const char* user_name) {
    // A std::string must not be built from a null pointer, hence the substitute.
    const std::string name = user_name ? user_name : "";
    CfgKeyPtr cache = open_cache(vyx::CfgFlagWrite | vyx::CfgFlagCreate);
    if (!cache) return;
    CfgKeyPtr user = open_user(cache.get(), name, vyx::CfgFlagWrite);
    if (!user) {
        VESK_TRACE(TRC_ERROR, "VESK: PAC for user \"%s\" not found in cache\n", name.c_str());
        return;
    }
    delete_pacs_from(user.get(), 0);
    // Reached only when the entry could be opened; both early returns leave the providers as they
    // were.
    context.providers.clear();
}

} // namespace vesk
