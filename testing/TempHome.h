#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qivtest {

// A temporary per-user data root: a fresh folder that HOME and the XDG data,
// config, cache and runtime locations point into while the object lives. The
// old values come back and the folder is removed on destruction.
class TempHome
{
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return m_path; }
    // "<root>/share": what QStandardPaths::GenericDataLocation gives inside it.
    std::string dataHome() const { return m_path + "/share"; }
    // "<root>/share/Mardoxa/QIV/": the viewer's per-user data folder.
    std::string qivRoot() const { return dataHome() + "/Mardoxa/QIV/"; }

    // Environment for a child process that should use this root.
    std::vector<std::pair<std::string, std::string>> env() const;

private:
    std::string m_path;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

// Removes a folder tree (no shell).
void removeTree(const std::string& path);
// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes a whole file, creating parent folders.
bool writeFile(const std::string& path, const std::string& content);
// The texture statements of an MTL file by role ("diffuse", "normal", else
// the keyword), read as plain text: role -> file name.
std::map<std::string, std::string> mtlMaps(const std::string& path);
// The permission bits of a file; -1 when it is not there.
int fileMode(const std::string& path);

} // namespace qivtest
