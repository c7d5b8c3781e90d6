#pragma once
// `kvapp InstallEID <file>`: the four-page import wizard (welcome, file,
// password, completion) on the dialog model, shown by the program's host.
#include <cstdint>
#include <string>

#include "platform/ui/model/host.h"

namespace vesk::agent::p12wizard {

// Control numbers of the pages.
inline constexpr int kPageWelcome = 104, kPageFile = 105, kPagePassword = 103, kPageCompletion = 106;
inline constexpr int kWelcomeHeading = 100;
inline constexpr int kFileBrowse = 1000, kFilePath = 1003, kFileHint = 1006;
inline constexpr int kPasswordEdit = 1000, kPasswordText = 1001, kPasswordHint = 1006;
inline constexpr int kStrongProtection = 1010, kExportable = 1019;
inline constexpr int kCompletionList = 1001, kCompletionHeading = 1008;
inline constexpr int kWatermark = 1021; // welcome and completion pages

// The string table's texts.
inline constexpr const char* kStringTitle = "Certificate Import Wizard";                 // 12
inline constexpr const char* kStringNoFile = "The specified file does not exist.";       // 13
inline constexpr const char* kStringImported = "The import was successful.";             // 14
inline constexpr const char* kStringWrongPassword = "The password you entered is incorrect"; // 15
inline constexpr const char* kNotPfxText = "This file is invalid for use as following: Personal Information Exchange ";
inline constexpr const char* kNotPfxCaption = "Invalid Public Key Security Object File";
inline constexpr const char* kPfxFilterName = "Personal Information Exchange (*.eid;*.pfx;*.p12)";
inline constexpr const char* kPfxFilterPatterns = "*.eid;*.pfx;*.p12";

// A message box on `host` with its text and caption (the string table's
// form of the wizard's boxes).
int KvappMessageBoxFromStrings(ui::IUiHost& host, const std::string& text, const std::string& caption, ui::Icon icon,
                               ui::Buttons buttons = ui::Buttons::Ok);

// Runs the wizard for the file; 0 in every case (what went wrong is shown).
int KvappImportWizard(const std::string& path, ui::IUiHost& host);

struct PfxImport;
// The same on the caller's state, which holds no password when it returns.
int KvappImportWizard(PfxImport& state, const std::string& path, ui::IUiHost& host);

} // namespace vesk::agent::p12wizard
