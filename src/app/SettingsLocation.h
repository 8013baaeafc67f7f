#pragma once

#include <QString>

// Where the settings file lives. A portable copy (unpacked into a folder the
// user may write to) keeps it beside the executable, so the copy carries its
// settings along. An installed copy cannot write there, so it keeps the same
// file name in the user's configuration folder instead.
namespace settings {

struct ConfigEnv {
    QString xdgConfigHome; // $XDG_CONFIG_HOME, possibly empty
    QString home;          // the user's home folder
};

// The environment of the running process.
[[nodiscard]] ConfigEnv processConfigEnv();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path (a relative one is ignored, as the XDG rules ask), else ~/.config.
[[nodiscard]] QString configFolder(const ConfigEnv& env);

// True when the settings file stays at `portableIni`: its folder is writable
// and not a system folder under /usr (where even root should not leave a
// settings file). A read-only file there is still the one in use; writing it
// then fails and is reported.
[[nodiscard]] bool isPortableLocation(const QString& portableIni);

// `portableIni` when it is a portable location, else the file of the same
// name in configFolder(env).
[[nodiscard]] QString settingsLocation(const QString& portableIni, const ConfigEnv& env);

// Creates the folder of `iniPath` when missing (owner-only, like any new
// configuration folder), so the first save of an installed copy succeeds.
[[nodiscard]] bool ensureFolderOf(const QString& iniPath);

} // namespace settings
