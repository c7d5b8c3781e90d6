/*
 * Parses the agent's built-in string table on first use and serves texts from it by number.
 */
#include "agent/ui/agent_strings.h"

#include <string_view>

#include "core/runtime/os/trace.h"

namespace vesk::agent::dialogs {

// Without extern a const at namespace scope would be private to this file and could not name a
// definition elsewhere.
extern const std::string_view kStringTableText;

const vesk::ui::StringTable& AgentStrings() {
    static const vesk::ui::StringTable table = [] {
        vesk::ui::StringTable t;
        // A parse error is traced and not passed on; callers still get a table.
        if (t.parse(kStringTableText) != 0) VESK_TRACE(TRC_ERROR, "KVAPP: the string table does not parse\n");
        return t;
    }();
    return table;
}

std::string LoadAgentString(int id) { return AgentStrings().get(id); }

} // namespace vesk::agent::dialogs
