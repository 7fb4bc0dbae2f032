/*
 * Gives tests a private per-user data root, along with small file helpers. The constructor makes
 * the folder tree, takes the variables from env(), and saves each old value before setting the new
 * one; the destructor puts the old values back and then deletes the tree. The environment is
 * shared by the whole process, so objects whose lifetimes overlap must end in reverse order of
 * creation for the right values to return.
 */
#include "testing/TempHome.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

namespace qivtest {

namespace {
// env() picks these by index, so their order must match the paths listed there.
const char* const kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
}

TempHome::TempHome()
{
    std::string templ = (std::filesystem::temp_directory_path() / "qivhome-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so templ holds the real folder name afterwards.
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = templ;
    for (const char* sub : {"/share", "/config", "/cache", "/runtime"})
        std::filesystem::create_directories(m_path + sub);
    ::chmod((m_path + "/runtime").c_str(), 0700);
    for (auto [name, value] : env()) {
        const char* old = std::getenv(name.c_str());
        // The flag tells an unset variable from an empty one. The value is copied before setenv,
        // which may invalidate the pointer from getenv.
        m_saved.push_back({name, {old != nullptr, old ? old : ""}});
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

TempHome::~TempHome()
{
    for (const auto& [name, old] : m_saved) {
        if (old.first)
            ::setenv(name.c_str(), old.second.c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    removeTree(m_path);
}

std::vector<std::pair<std::string, std::string>> TempHome::env() const
{
    return {{kVars[0], m_path},
            {kVars[1], m_path + "/share"},
            {kVars[2], m_path + "/config"},
            {kVars[3], m_path + "/cache"},
            {kVars[4], m_path + "/runtime"}};
}

void removeTree(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool writeFile(const std::string& path, const std::string& content)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::map<std::string, std::string> mtlMaps(const std::string& path)
{
    std::map<std::string, std::string> maps;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value))
            continue;
        // Keywords match in any letter case: "map_Kd wood.png" gives diffuse -> wood.png, and
        // "map_Ks a.png" is stored under map_ks. A later statement for the same role replaces the
        // earlier one.
        for (char& c : key)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (key == "map_kd")
            maps["diffuse"] = value;
        else if (key == "map_bump" || key == "bump" || key == "norm" || key == "map_kn")
            maps["normal"] = value;
        else if (key.rfind("map_", 0) == 0)
            maps[key] = value;
    }
    return maps;
}

int fileMode(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace qivtest
