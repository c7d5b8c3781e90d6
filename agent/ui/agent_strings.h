#pragma once
// The agent's string table (strings.txt) and its message boxes: the texts
// and captions of the agent's dialogs and boxes come from here by number.
#include <string>

#include "agent/p12wizard/wizard.h"
#include "platform/ui/model/host.h"
#include "platform/ui/model/model.h"

namespace vesk::agent::dialogs {

using vesk::ui::Buttons;
using vesk::ui::Icon;
using vesk::ui::IUiHost;

inline constexpr int kStrOob = 22;
inline constexpr int kStrNoCertificates = 23;
inline constexpr int kStrSelectToSign = 24;
inline constexpr int kStrSignErrorCode = 27;
inline constexpr int kStrWrongPin = 28;
inline constexpr int kStrProduct = 30;
inline constexpr int kStrSelectToAuthenticate = 32;
inline constexpr int kStrOobError = 41;
inline constexpr int kStrBlocked = 66;
inline constexpr int kStrNext = 69;
inline constexpr int kStrIdentifyAt = 70;
inline constexpr int kStrSignAt = 71;
inline constexpr int kStrSignPrompt = 72;
inline constexpr int kStrAuthPrompt = 73;
inline constexpr int kStrCardNotFound = 79;
inline constexpr int kStrXmlNotSigned = 80;
inline constexpr int kStrXmlNotVerified = 81;
inline constexpr int kStrPinLengthHint = 200;
inline constexpr int kStrServiceAtHost = 201;

// The agent's string table, parsed once.
const vesk::ui::StringTable& AgentStrings();
// The text of string `id`; empty when the table has none.
std::string LoadAgentString(int id);

// The agent's message boxes are the wizard's (p12wizard/wizard.h).
using p12wizard::KvappMessageBoxFromStrings;

} // namespace vesk::agent::dialogs
