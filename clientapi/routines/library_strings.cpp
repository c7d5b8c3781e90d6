#include "clientapi/routines/library_strings.h"

#include <algorithm>
#include <iterator>

namespace vesk::kvapi {

namespace {

struct Entry {
    int id;
    std::u16string_view text;
};

// Sorted by number.
constexpr Entry kStrings[] = {
    {kStrPrintContinuation, u"\t\t   + %1\n"},
    {kStrPrintLine, u"%1\t%2\n"},
    {kStrManualNotFound, u"Qorvel Client was unable to find the manual.\n\nContact your administrator for help."},
    {kStrNoManualViewer, u"There is no application associated with the manual.\nPlease install Adobe Acrobat to view "
                         u"the manual. It can be downloaded from https://get.adobe.com/reader/"},
    {kStrNoManualPath,
     u"Qorvel Client was unable to find the path to the manual.\n\nContact your administrator for help."},
};
static_assert(std::is_sorted(std::begin(kStrings), std::end(kStrings),
                             [](const Entry& a, const Entry& b) { return a.id < b.id; }));

} // namespace

std::u16string_view library_string(int id) {
    auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                               [](const Entry& e, int want) { return e.id < want; });
    return it != std::end(kStrings) && it->id == id ? it->text : std::u16string_view();
}

} // namespace vesk::kvapi
