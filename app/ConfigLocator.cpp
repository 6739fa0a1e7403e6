#include "app/ConfigLocator.h"

#include <wx/convauto.h>
#include <wx/filename.h>

namespace {
// Environment variables and "~" expanded, "." and ".." removed, made absolute;
// letter case unchanged.
const int normalisation = wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE;
} // namespace

ConfigChoice ConfigLocator::open(const wxString& configOption, const wxString& executablePath,
                                 const wxString& perUserName)
{
    ConfigChoice choice;
    if (!configOption.empty()) {
        wxFileName name(configOption);
        name.Normalize(normalisation);
        choice.path = name.GetFullPath();
        choice.config = std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, choice.path, wxEmptyString,
                                                       wxCONFIG_USE_LOCAL_FILE, wxConvAuto());
        choice.logText = wxString::Format("Using config at %s", choice.path);
    } else {
        wxFileName beside(executablePath);
        beside.SetName("tazu");
        beside.SetExt("ini");
        beside.Normalize(normalisation);
        if (beside.FileExists()) {
            choice.path = beside.GetFullPath();
            choice.config = std::make_unique<wxFileConfig>(perUserName, wxEmptyString, wxEmptyString, choice.path,
                                                           wxCONFIG_USE_LOCAL_FILE, wxConvAuto());
            choice.logText = wxString::Format("Found config in executable path, using %s", choice.path);
        } else {
            const long style = wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE;
            choice.config =
                std::make_unique<wxFileConfig>("tazu", wxEmptyString, wxEmptyString, wxEmptyString, style, wxConvAuto());
            choice.logText =
                wxString::Format("Using config at %s", wxFileConfig::GetLocalFileName("tazu", style));
        }
    }
    choice.config->SetRecordDefaults(true);
    return choice;
}
